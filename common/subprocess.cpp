/*
 * Runs a command to completion with fork and execve, in its own process group, with stdin on
 * /dev/null and stdout and stderr captured through pipes. run_subprocess resolves the program and
 * builds argv and envp before forking, so the child only makes exec_child's system calls; a third
 * pipe carries a failed exec's errno back, and its end of file means exec succeeded. The parent
 * then polls both pipes into Collectors, watching the cancel callback, the timeout and a drain
 * grace after exit, and kills the group on cancel or timeout.
 */
#include "common/subprocess.hpp"
#include "common/unique_fd.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

extern char** environ;

namespace common {
namespace {

using Clock = std::chrono::steady_clock;

// Keeps the head of a stream up to a cap and a rolling tail of what came after it.
class Collector {
 public:
  Collector(std::size_t cap, std::size_t tail_cap) : cap_(cap), tail_cap_(tail_cap) {}

  void add(const char* data, std::size_t size) {
    total_ += size;
    const std::size_t to_head = head_.size() < cap_ ? std::min(size, cap_ - head_.size()) : 0;
    head_.append(data, to_head);
    if (to_head == size) return;
    tail_.append(data + to_head, size - to_head);
    // Trimming waits until the tail exceeds twice its cap plus 4096 bytes, then cuts back to
    // tail_cap, so erase copies once per many reads.
    if (tail_.size() > 2 * tail_cap_ + 4096) tail_.erase(0, tail_.size() - tail_cap_);
  }

  CapturedOutput finish() {
    CapturedOutput out;
    out.total_bytes = total_;
    out.text = std::move(head_);
    if (tail_.empty()) return out;
    if (tail_.size() > tail_cap_) tail_.erase(0, tail_.size() - tail_cap_);
    // Bytes dropped between head and tail: with cap 10, tail_cap 4 and 30 bytes read, head keeps
    // 10, tail 4, and cut is 16. When everything fitted, cut is 0 and no marker is added.
    const std::size_t cut = total_ - out.text.size() - tail_.size();
    if (cut > 0) {
      out.truncated = true;
      out.text += "\n... [" + std::to_string(cut) + " bytes of output not kept] ...\n";
    }
    out.text += tail_;
    return out;
  }

 private:
  std::size_t cap_, tail_cap_;
  std::size_t total_ = 0;
  std::string head_, tail_;
};


[[noreturn]] void throw_errno(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

void make_pipe(common::UniqueFd& read_end, common::UniqueFd& write_end) {
  int fds[2];
  // O_CLOEXEC keeps these ends out of programs exec'd from other threads; the child's dup2 copies
  // onto 0..2 drop the flag, while the report end keeps it so a successful execve closes it.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw_errno(errno, "pipe");
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
}

// A name with a slash is used as given; otherwise the last PATH= entry of `env` wins, the fixed
// list serves when there is none, and an empty component means ".": "/bin:" tries "/bin/x" then
// "./x". An unfound name is returned unchanged and execve's failure is reported.
std::string find_program(const std::string& name, const std::vector<std::string>& env) {
  if (name.find('/') != std::string::npos) return name;
  std::string path_value = "/usr/local/bin:/usr/bin:/bin";
  for (const auto& entry : env) {
    if (entry.rfind("PATH=", 0) == 0) path_value = entry.substr(5);
  }
  std::size_t start = 0;
  while (start <= path_value.size()) {
    std::size_t end = path_value.find(':', start);
    if (end == std::string::npos) end = path_value.size();
    const std::string dir = end > start ? path_value.substr(start, end - start) : ".";
    const std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return name;
}

// Only async-signal-safe calls between fork and exec: the parent may have other threads.
[[noreturn]] void exec_child(const char* program, char* const argv[], char* const envp[], const char* cwd, int null_fd,
                             int out_fd, int err_fd, int report_fd) {
  ::setpgid(0, 0);
  // The child leads a new group with id equal to its pid, so kill_process_group(pid) reaches its
  // descendants; the empty mask and default SIGPIPE stop the caller's signal settings carrying
  // into the command.
  sigset_t all;
  sigemptyset(&all);
  sigprocmask(SIG_SETMASK, &all, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigaction(SIGPIPE, &dfl, nullptr);
  const bool ready =
      ::dup2(null_fd, 0) >= 0 && ::dup2(out_fd, 1) >= 0 && ::dup2(err_fd, 2) >= 0 && (!cwd || ::chdir(cwd) == 0);
  if (ready) {
    // Descriptors other threads opened without close-on-exec must not leak into the command.
    if (report_fd > 3) ::close_range(3, static_cast<unsigned>(report_fd) - 1, 0);
    ::close_range(static_cast<unsigned>(report_fd) + 1, ~0U, 0);
    ::execve(program, argv, envp);
  }
  // errno is saved before write can change it; the parent reads exactly these sizeof(int) bytes
  // and throws, so exit status 127 is only reaped.
  const int error = errno;
  [[maybe_unused]] auto written = ::write(report_fd, &error, sizeof error);
  ::_exit(127);
}

int wait_child(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// One read of at most 64 KiB per stream per round; end of file or a hard error sets fd to -1,
// which poll ignores, while EINTR and EAGAIN retry next round.
void read_ready(pollfd& p, Collector& collector) {
  if (p.fd < 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR))) return;
  char buffer[65536];
  const ssize_t n = ::read(p.fd, buffer, sizeof buffer);
  if (n > 0) {
    collector.add(buffer, static_cast<std::size_t>(n));
  } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
    p.fd = -1;  // end of stream; the owning common::UniqueFd closes it
  }
}

}  // namespace

std::vector<std::string> environment_with(const std::map<std::string, std::string>& overlay) {
  std::vector<std::string> env;
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string item = *entry;
    const std::string name = item.substr(0, item.find('='));
    if (!overlay.count(name)) env.push_back(item);
  }
  for (const auto& [name, value] : overlay) env.push_back(name + "=" + value);
  return env;
}

// kill with -pgid signals the whole group; a non-positive pgid is refused, since kill(0, ...)
// would signal the caller's own group.
bool kill_process_group(pid_t pgid) {
  return pgid > 0 && ::kill(-pgid, SIGKILL) == 0;
}

SubprocessResult run_subprocess(const SubprocessOptions& options) {
  if (options.argv.empty()) throw std::system_error(EINVAL, std::generic_category(), "empty command");
  const std::vector<std::string> env = options.env.empty() ? environment_with() : options.env;
  const std::string program = find_program(options.argv[0], env);
  std::vector<char*> argv, envp;
  for (const auto& a : options.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const std::string cwd = options.cwd ? options.cwd->string() : "";

  common::UniqueFd null_fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (null_fd.get() < 0) throw_errno(errno, "/dev/null");
  common::UniqueFd out_r, out_w, err_r, err_w, report_r, report_w;
  make_pipe(out_r, out_w);
  make_pipe(err_r, err_w);
  make_pipe(report_r, report_w);

  const pid_t pid = ::fork();
  if (pid < 0) throw_errno(errno, "fork");
  if (pid == 0) {
    exec_child(program.c_str(), argv.data(), envp.data(), options.cwd ? cwd.c_str() : nullptr, null_fd.get(),
               out_w.get(), err_w.get(), report_w.get());
  }
  ::setpgid(pid, pid);  // also here, so a kill right after fork already reaches the group
  // Closing the parent's write ends lets each pipe reach end of file once the child and its
  // descendants close theirs; otherwise the report read below would block after a successful exec.
  out_w.reset();
  err_w.reset();
  report_w.reset();
  int child_error = 0;
  ssize_t got;
  while ((got = ::read(report_r.get(), &child_error, sizeof child_error)) < 0 && errno == EINTR) {
  }
  // A full int means exec did not happen: the child is reaped and the errno thrown, naming the
  // working directory instead of the program when ENOENT comes from a directory that does not
  // exist.
  if (got == static_cast<ssize_t>(sizeof child_error)) {
    wait_child(pid);
    throw_errno(child_error,
                options.cwd && child_error == ENOENT && ::access(cwd.c_str(), F_OK) != 0 ? cwd : options.argv[0]);
  }

  SubprocessResult result;
  Collector out(options.output_cap, options.tail_cap), err(options.output_cap, options.tail_cap);
  pollfd fds[2] = {{out_r.get(), POLLIN, 0}, {err_r.get(), POLLIN, 0}};
  const auto start = Clock::now();
  std::optional<Clock::time_point> exited_at;
  int status = 0;
  bool reaped = false;
  for (;;) {
    if (reaped && fds[0].fd < 0 && fds[1].fd < 0) break;
    // Cancellation and the timeout apply only while the child runs; after it is reaped only the
    // drain grace bounds the loop.
    if (!reaped && options.should_cancel && options.should_cancel()) {
      result.cancelled = true;
      break;
    }
    auto wait = options.poll_interval;
    if (!reaped && options.timeout) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(start + *options.timeout - Clock::now());
      if (left.count() <= 0) {
        result.timed_out = true;
        break;
      }
      wait = std::min(wait, left);
    }
    if (exited_at) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(*exited_at + options.drain_grace - Clock::now());
      if (left.count() <= 0) break;  // descendants keep the pipes; they are not ours to wait for
      wait = std::min(wait, left);
    }
    // The poll timeout is at least 1 ms, so a remainder that rounds to zero still waits; EINTR is
    // treated like a timeout.
    const int ready = ::poll(fds, 2, static_cast<int>(std::max<long>(wait.count(), 1)));
    if (ready < 0 && errno != EINTR) throw_errno(errno, "poll");
    if (ready > 0) {
      read_ready(fds[0], out);
      read_ready(fds[1], err);
    }
    if (!reaped && ::waitpid(pid, &status, WNOHANG) == pid) {
      reaped = true;
      exited_at = Clock::now();
    }
  }
  if (result.cancelled || result.timed_out) {
    kill_process_group(pid);
  }
  if (!reaped) status = wait_child(pid);
  // A normal exit gives its code; death by signal gives the number negated, so SIGKILL (9) yields
  // exit_code -9 and term_signal 9.
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.term_signal = WTERMSIG(status);
    result.exit_code = -result.term_signal;
  }
  result.out = out.finish();
  result.err = err.finish();
  return result;
}

}  // namespace common
