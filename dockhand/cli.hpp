#pragma once
// The component manager's command line: options, one command, messages and exit status.
#include <iosfwd>
#include <string>
#include <vector>

#include "dockhand/tracker.hpp"

namespace dockhand {

// Build identifiers and environment-dependent settings of one run.
struct CliSettings {
  std::string version = "dev";
  std::string build = "dev";
  Timing timing;
  FetchOptions fetch;
};

// The product's settings, with waits shortened by DOCKHAND_READY_TIMEOUT_MS and DOCKHAND_STOP_GRACE_MS.
CliSettings DefaultCliSettings();

// Runs one command line (`args` without the program's own path) and returns the exit status.
int RunCli(const std::string& program_path, const std::vector<std::string>& args, const CliSettings& settings,
           std::istream& in);

}  // namespace dockhand
