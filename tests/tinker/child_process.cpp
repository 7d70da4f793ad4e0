/*
 * Runs a program in a forked child whose standard streams are files in a temporary directory. It
 * polls waitpid until the child ends or a deadline passes, then reads both output files back into
 * the result. The directory lives for the whole call and is deleted on return.
 */
#include "tests/tinker/child_process.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <stdexcept>
#include <thread>

#include "tests/support/temp_home.hpp"

namespace tinker_test {
namespace {

int open_or_die(const std::filesystem::path& path, int flags) {
  // O_CLOEXEC keeps these descriptors out of the executed program; the dup2 copies on 0, 1 and 2
  // lack the flag, so only the standard streams survive execv.
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot open " + path.string());
  return fd;
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, const std::optional<std::string>& stdin_text,
                          const std::optional<std::filesystem::path>& cwd, std::chrono::milliseconds timeout) {
  // Files rather than pipes: the child can write any amount without a reader keeping pace.
  testsupport::TempDir io;
  testsupport::write_text(io.path() / "in", stdin_text.value_or(""));
  const int in = open_or_die(io.path() / "in", O_RDONLY);
  const int out = open_or_die(io.path() / "out", O_WRONLY | O_CREAT | O_TRUNC);
  const int err = open_or_die(io.path() / "err", O_WRONLY | O_CREAT | O_TRUNC);

  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    if (cwd && ::chdir(cwd->c_str()) != 0) ::_exit(126);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(in);
  ::close(out);
  ::close(err);
  // The parent's copies are closed before this check, so a failed fork leaks no descriptor.
  if (pid < 0) throw std::runtime_error("fork failed");
  ProcessResult result;
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid || (done < 0 && errno != EINTR)) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      result.timed_out = true;
      ::kill(pid, SIGKILL);
      // After SIGKILL a blocking wait reaps the child, retrying only on EINTR.
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // A killed child has not exited normally, so a timed-out run reports -1.
  result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.out = testsupport::read_text(io.path() / "out");
  result.err = testsupport::read_text(io.path() / "err");
  return result;
}

}  // namespace tinker_test
