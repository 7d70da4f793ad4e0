#include "common/plugin.hpp"

#include <dlfcn.h>

#include "common/env.hpp"

namespace common::plugin {

void* load_symbol(const std::string& name, const char* symbol, std::string& error) {
  const std::filesystem::path root = common::application_root();
  if (root.empty()) {
    error = "cannot find the program's own path";
    return nullptr;
  }
  const std::string path = (root / "lib" / ("corvane-" + name + ".so")).string();
  // Lazy binding, as for the mode modules: only the functions a run calls are resolved. The module
  // stays loaded until the process ends, since objects it made may live that long.
  void* module = ::dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (!module) {
    const char* reason = ::dlerror();
    error = reason ? reason : "cannot load " + path;
    return nullptr;
  }
  void* address = ::dlsym(module, symbol);
  if (!address) error = path + " has no entry point " + symbol;
  return address;
}

}  // namespace common::plugin
