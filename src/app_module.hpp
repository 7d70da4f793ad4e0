#pragma once
// The contract between the small `corvane` executable and the modules it loads for its heavy modes.
//
// `corvane --version` and `--help` should cost a process start and little more, yet the server,
// the chat worker and the chat need libcurl, cpp-httplib with OpenSSL, ICU, libedit and cmark-gfm.
// So the executable answers the light modes itself and loads one module per heavy mode from
// `lib/` beside itself; each module links only what its mode uses.

namespace corvane {

// The one symbol a module exports; takes `main`'s arguments unchanged and returns the exit status.
inline constexpr const char* APP_MODULE_ENTRY = "corvane_module_main";
using AppModuleEntry = int (*)(int argc, char** argv);

}  // namespace corvane

extern "C" int corvane_module_main(int argc, char** argv);
