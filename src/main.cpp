// Entry of `corvane`: answers --help and --version itself and hands every other mode to the module
// that holds it (src/app_module.hpp): the server, the agent modes (chat worker and `-p`) or the
// interactive chat.
#include <dlfcn.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "src/api/cli_options.hpp"
#include "src/app_module.hpp"
#include "src/version.hpp"

namespace {

// Modules sit in lib/ beside the executable, in the build tree as after installation; the
// executable's own path (symlinks resolved by the kernel) finds them wherever the application lives.
std::string module_path(const char* name) {
  std::string exe(4096, '\0');
  const ssize_t length = ::readlink("/proc/self/exe", exe.data(), exe.size());
  if (length <= 0 || static_cast<std::size_t>(length) >= exe.size()) return {};
  exe.resize(static_cast<std::size_t>(length));
  return exe.substr(0, exe.rfind('/') + 1) + "lib/corvane-" + name + ".so";
}

int run_module(const char* name, int argc, char** argv, bool bind_now = false) {
  const std::string path = module_path(name);
  // Lazy binding: a mode resolves the functions it calls, not every function its libraries have.
  // A worker started ahead of its job binds everything while it waits instead of on the job's time.
  void* module = path.empty() ? nullptr : ::dlopen(path.c_str(), (bind_now ? RTLD_NOW : RTLD_LAZY) | RTLD_LOCAL);
  const char* problem = path.empty() ? "cannot find the program's own path" : module ? nullptr : ::dlerror();
  auto* entry =
      module ? reinterpret_cast<corvane::AppModuleEntry>(::dlsym(module, corvane::APP_MODULE_ENTRY)) : nullptr;
  if (!entry) {
    std::fprintf(stderr, "corvane: cannot load the %s module: %s\n", name,
                 problem ? problem : "the module has no entry point");
    return 1;
  }
  // The module stays loaded until the process ends: its threads and static objects may outlive the entry.
  return entry(argc, argv);
}

}  // namespace

int main(int argc, char** argv) {
  // Text decoding falls back on the locale's encoding; without this every program runs in the "C"
  // locale and reports ASCII. Only the character type: numbers and messages stay as they are. Set
  // before any thread starts, as setlocale is not thread-safe.
  std::setlocale(LC_CTYPE, "");
  const char* mode = argc > 1 ? argv[1] : "";
  if (std::strcmp(mode, "chat-worker") == 0) {
    return run_module("agent", argc, argv, argc > 2 && std::strcmp(argv[2], "--warm") == 0);
  }
  if (std::strcmp(mode, "serve") == 0) return run_module("serve", argc, argv);
  corvane::cli::Options options;
  if (const int status = corvane::cli::parse_options(argc, argv, options); status >= 0) return status;
  if (options.version) {
    std::cout << "corvane " << corvane::VERSION << "\n";
    return 0;
  }
  return run_module(options.prompt ? "agent" : "chat", argc, argv);
}
