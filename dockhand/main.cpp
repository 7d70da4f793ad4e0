// Entry of the component manager.
#include <iostream>
#include <string>
#include <vector>

#include "dockhand/cli.hpp"

namespace {
// DOCKHAND_VERSION and DOCKHAND_BUILD come from the build definitions and fill the version and
// build settings below.
constexpr const char* kVersion = DOCKHAND_VERSION;
constexpr const char* kBuild = DOCKHAND_BUILD;
}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  dockhand::CliSettings settings = dockhand::DefaultCliSettings();
  settings.version = kVersion;
  settings.build = kBuild;
  // Passes argv[0] as the invoked name, falling back to "dockhand" when argc is zero, along with
  // the remaining arguments and standard input.
  return dockhand::RunCli(argc > 0 ? argv[0] : "dockhand", args, settings, std::cin);
}
