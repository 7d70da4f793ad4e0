#pragma once
// End-to-end fixtures: a loopback HTTP server, running the real dockhand executable, ports and
// processes that each test starts and stops itself.
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace docktest {

// A loopback HTTP server on a free port; answers only what `serve` registered (404 otherwise).
class HttpFixture {
 public:
  HttpFixture();
  ~HttpFixture();
  HttpFixture(const HttpFixture&) = delete;
  HttpFixture& operator=(const HttpFixture&) = delete;

  // `chunked` sends the body without a Content-Length.
  void serve(const std::string& path, std::string body, int status = 200, bool chunked = false);
  std::string url(const std::string& path) const;
  int hits(const std::string& path) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// What one run of the executable printed and returned.
struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

using EnvOverlay = std::vector<std::pair<std::string, std::string>>;

// Runs `exe` with `args` in `cwd`, the current environment plus `env`, and `input` on standard input.
// Output goes through files, so background programs that inherit nothing keep no pipe open.
RunResult run_program(const std::filesystem::path& exe, const std::vector<std::string>& args,
                      const std::filesystem::path& cwd, const EnvOverlay& env, const std::string& input = "");


// Stops by port never touch process identifiers up to 1000. After the kernel's counter wraps, a program a
// test starts could get such an identifier, so the counter is moved past that range where the system allows.
void move_pid_counter_past_system_range();

// True when 127.0.0.1:port accepts a connection.
bool port_open(int port);

// Polls `condition` every 10 ms up to a generous safety limit; false when it never held.
bool eventually(const std::function<bool()>& condition);

// A child process the test owns; killed (SIGKILL) and reaped on destruction.
class OwnedProcess {
 public:
  OwnedProcess(const std::filesystem::path& exe, const std::vector<std::string>& args,
               const std::filesystem::path& cwd);
  ~OwnedProcess();
  OwnedProcess(const OwnedProcess&) = delete;
  OwnedProcess& operator=(const OwnedProcess&) = delete;
  pid_t pid() const { return pid_; }
  bool alive();

 private:
  pid_t pid_ = -1;
};

// Kills a process (and its group when it leads one) that a test made dockhand start, if still there.
void kill_leftover(pid_t pid);

}  // namespace docktest
