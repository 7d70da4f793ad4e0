#pragma once
// Runs a program as a child process for end-to-end tests, capturing its output and exit status.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tinker_test {

// What a finished child left behind.
struct ProcessResult {
  int exit_status = -1;    // the exit code, or -1 when the child did not exit normally
  bool timed_out = false;  // the child was still running at the time-out and was killed
  std::string out;
  std::string err;
};

// Runs `argv` (argv[0] is the program path) with `stdin_text` on its standard input (empty input when
// not given) and `cwd` as its working directory, and waits for it at most `timeout`; a child still
// running then is killed, so a hang fails its test instead of stalling the run.
ProcessResult run_process(const std::vector<std::string>& argv, const std::optional<std::string>& stdin_text = {},
                          const std::optional<std::filesystem::path>& cwd = {},
                          std::chrono::milliseconds timeout = std::chrono::seconds(120));

}  // namespace tinker_test
