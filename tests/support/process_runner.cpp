/*
 * Starts child processes for tests by forking; each child calls `setsid` and `exec_child`, which
 * changes directory and execs with exactly the given environment. `run_process` wires three pipes
 * to the child's standard streams and writes the input, then closes stdin. It polls stdout and
 * stderr until both close, kills the child's process group and reaps the child. `start_corvane`
 * sends stdout to a pipe and stderr to a log file, and returns once the first line arrives.
 */
#include "tests/support/process_runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

#include "tests/support/build_paths.hpp"

namespace testsupport {
namespace {

[[noreturn]] void exec_child(const std::string& program, const std::vector<std::string>& args,
                             const std::vector<std::string>& env, const std::filesystem::path& cwd) {
  // `execve` wants non-const `char*`, so the arguments and environment are copied into strings
  // this frame owns; `argv[0]` is the program path itself.
  std::vector<std::string> owned_args = args, owned_env = env;
  std::string path = program;
  std::vector<char*> argv = {path.data()};
  for (auto& arg : owned_args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& entry : owned_env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  // A failed `chdir` exits 126 and a failed `execve` exits 127; `execve` does no PATH search, so
  // `program` must be a path.
  if (::chdir(cwd.c_str()) != 0) ::_exit(126);
  ::execve(path.c_str(), argv.data(), envp.data());
  ::_exit(127);
}

}  // namespace

ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const std::vector<std::string>& env, const std::filesystem::path& cwd,
                          const std::string& input) {
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (::pipe(in_pipe) != 0 || ::pipe(out_pipe) != 0 || ::pipe(err_pipe) != 0) throw std::runtime_error("pipe");
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    ::dup2(in_pipe[0], 0);
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    // If the child kept a copy of `in_pipe[1]`, its own stdin would never reach EOF, so all six
    // original descriptors are closed once the three are duplicated.
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) ::close(fd);
    ::setsid();
    exec_child(program, args, env, cwd);
  }
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  ::signal(SIGPIPE, SIG_IGN);
  // Inputs are small: the programs read all of it before they write much.
  for (std::size_t written = 0; written < input.size();) {
    // SIGPIPE is ignored just above, so a child that exits without reading makes `write` fail, and
    // the rest of the input is dropped.
    const ssize_t n = ::write(in_pipe[1], input.data() + written, input.size() - written);
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  ::close(in_pipe[1]);
  ProcessResult result;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  // `poll` returns 0 after 60 seconds with no activity, which ends collection; the process group
  // is then killed, and a child still running at that point reports status -9.
  while (open_count > 0 && ::poll(fds, 2, 60000) > 0) {
    for (int i = 0; i < 2; ++i) {
      // `POLLHUP` is handled like `POLLIN`, so a closed pipe is read, returns 0 and is closed,
      // which drops `open_count`.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buffer[8192];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      } else {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      }
    }
  }
  for (auto& fd : fds) {
    if (fd.fd >= 0) ::close(fd.fd);
  }
  int status = 0;
  ::kill(-pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  // After `setsid` the child's pid is its process group id, so `kill(-pid)` reaches every process
  // it started; an exit code of 3 gives 3, while a death by SIGKILL gives -9.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  return result;
}

BackgroundProcess start_corvane(const std::vector<std::string>& args, const std::vector<std::string>& env,
                                const std::filesystem::path& cwd, const std::filesystem::path& log_path) {
  int out[2];
  // `dup2` clears `O_CLOEXEC` on descriptor 1 only, so after exec the child keeps stdout on the
  // pipe while the pipe's original descriptors close.
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  BackgroundProcess process;
  process.pid = ::fork();
  if (process.pid < 0) throw std::runtime_error("fork");
  if (process.pid == 0) {
    ::dup2(out[1], 1);
    const int log = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (log < 0) ::_exit(126);
    ::dup2(log, 2);
    ::setsid();
    exec_child(corvane_exe(), args, env, cwd);
  }
  ::close(out[1]);
  // The line is read one byte at a time up to the newline or EOF, so a child that exits before a
  // newline leaves whatever it wrote (possibly nothing).
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') process.first_line += c;
  ::close(out[0]);
  return process;
}

}  // namespace testsupport
