#pragma once
// Runs a program as a child process for end-to-end tests, capturing its output and exit status.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tinker_test {

// What a finished child left behind.
struct ProcessResult {
  int exit_status = -1;  // the exit code, or -1 when the child did not exit normally
  std::string out;
  std::string err;
};

// Runs `argv` (argv[0] is the program path) with `stdin_text` on its standard input (empty input when
// not given) and `cwd` as its working directory, and waits for it.
ProcessResult run_process(const std::vector<std::string>& argv, const std::optional<std::string>& stdin_text = {},
                          const std::optional<std::filesystem::path>& cwd = {});

}  // namespace tinker_test
