#pragma once
// Running a child process to completion with captured output: pipes, a time-out, cancellation and
// the kill of the child's whole process group.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace common {

// How to run one child.
struct SubprocessOptions {
  std::vector<std::string> argv;  // argv[0] is an absolute path or a name looked up on PATH
  std::optional<std::filesystem::path> cwd;
  std::vector<std::string> env;                      // "NAME=value" entries; build with environment_with()
  std::optional<std::chrono::milliseconds> timeout;  // unset: no time-out
  std::function<bool()> should_cancel;               // polled while the child runs
  std::chrono::milliseconds poll_interval{20};
  // Bytes kept per stream: the first `output_cap`, then the last `tail_cap` of what followed.
  std::size_t output_cap = 4 * 1024 * 1024;
  std::size_t tail_cap = 64 * 1024;
  // After the child exits, how long to wait for descendants that still hold its pipes open.
  std::chrono::milliseconds drain_grace{200};
};

// One captured stream.
struct CapturedOutput {
  std::string text;  // what was kept; a cut is marked inside it
  std::size_t total_bytes = 0;
  bool truncated = false;
};

// How the child ended.
struct SubprocessResult {
  int exit_code = -1;  // the exit status, or minus the signal that ended it
  int term_signal = 0;
  bool timed_out = false;
  bool cancelled = false;
  CapturedOutput out;
  CapturedOutput err;
};

// Runs the child in its own process group (inside the caller's session) with standard input from
// /dev/null; on time-out or cancellation the whole group gets SIGKILL. Throws std::system_error
// when the child cannot be started (fork, pipes, chdir or exec).
SubprocessResult run_subprocess(const SubprocessOptions& options);

// The process environment with `overlay` on top, as "NAME=value" entries.
std::vector<std::string> environment_with(const std::map<std::string, std::string>& overlay = {});

// Sends SIGKILL to every process of the group; false when none was left.
bool kill_process_group(pid_t pgid);

}  // namespace common
