#pragma once
// Starting programs from their platform view, waiting for their ports, and the parallel
// start and stop of every program.
#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "dockhand/config.hpp"
#include "dockhand/error.hpp"
#include "dockhand/tracker.hpp"

namespace dockhand {

// Starts and stops programs through its tracker.
class Launcher {
 public:
  // `tracker` must outlive the launcher.
  explicit Launcher(Tracker& tracker) : tracker_(tracker) {}

  Status Launch(const Program& program);
  Status LaunchAndWaitForReady(const Program& program, std::chrono::milliseconds timeout);
  Result<std::string> GetStatus(const Program& program);
  Status Stop(const Program& program);
  Result<bool> StopIfRunning(const Program& program);

  // Every program at once; prints one line per program as each finishes.
  std::map<std::string, Status> LaunchAll(const std::vector<Program>& programs);
  std::map<std::string, Status> StopAll(const std::vector<Program>& programs);

  Status createRunningFile(const Program& program, pid_t pid, const std::string& command,
                           const std::vector<std::string>& args);
  void cleanupRunningFile(const Program& program);

 private:
  // Whether the program runs, with the debug lines that starting and stopping print first.
  Result<bool> checkRunning(const Program& program, std::string_view action);

  Tracker& tracker_;
};

// A duration as "1.52s" or "350ms".
std::string FormatDuration(std::chrono::nanoseconds elapsed);

}  // namespace dockhand
