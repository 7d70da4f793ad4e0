#pragma once
// Runs a program of this build as a child process and collects what it writes.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

struct ProcessResult {
  int status = -1;  // the exit status, or minus the signal that ended it
  std::string out;
  std::string err;
};

// Runs `program` with `args`, exactly the environment `env`, in `cwd`, with `input` on standard input (then
// closed), in a session of its own; collects both streams until they close, then kills whatever is left of
// its process group so nothing outlives the test.
ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const std::vector<std::string>& env, const std::filesystem::path& cwd,
                          const std::string& input = "");

// A `corvane` started in the background (for `serve`), its standard error going to a log file.
struct BackgroundProcess {
  pid_t pid = -1;
  std::string first_line;  // the first line it wrote on standard output
};

// Starts `corvane` with `args`, exactly the environment `env`, in `cwd`, in a session of its own, with standard
// error written to `log_path`, and waits for its first line on standard output (empty when it ended first).
// The caller signals and reaps `pid`.
BackgroundProcess start_corvane(const std::vector<std::string>& args, const std::vector<std::string>& env,
                                const std::filesystem::path& cwd, const std::filesystem::path& log_path);

}  // namespace testsupport
