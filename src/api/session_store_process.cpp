#include "src/api/session_store_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <future>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <string_view>
#include <system_error>

#include "common/files.hpp"
#include "common/json_util.hpp"
#include "common/process.hpp"
#include "src/local_runtime/client_config.hpp"
#include "src/local_runtime/lmstudio_engine.hpp"
#include "src/logging.hpp"

extern char** environ;

namespace corvane::api {
namespace {

namespace fs = std::filesystem;


// A bound on kill rounds: each round kills everything it saw, so only a fork storm needs more than a few.
constexpr int MAX_KILL_ROUNDS = 100;

std::set<pid_t> live_groups(pid_t sid) {
  std::set<pid_t> groups;
  for (const auto& info : common::list_processes()) {
    if (info.sid == sid && info.state != 'Z') groups.insert(info.pgid);
  }
  return groups;
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Everything the child needs is built before it starts: only system calls follow.
struct ExecPlan {
  std::vector<std::string> argv_store;
  std::vector<std::string> env_store;
  std::vector<char*> argv;
  std::vector<char*> envp;
  std::string workdir;
};

ExecPlan plan_exec(const WorkerCommand& command) {
  ExecPlan plan;
  plan.argv_store.push_back(command.program.string());
  plan.argv_store.insert(plan.argv_store.end(), command.args.begin(), command.args.end());
  plan.env_store = worker_environment(command);
  for (auto& item : plan.argv_store) plan.argv.push_back(item.data());
  plan.argv.push_back(nullptr);
  for (auto& item : plan.env_store) plan.envp.push_back(item.data());
  plan.envp.push_back(nullptr);
  plan.workdir = command.workdir.string();
  return plan;
}

constexpr std::size_t CHILD_STACK_BYTES = 64 * 1024;

struct ChildStart {
  const ExecPlan* plan;
  pid_t parent;
  int input_fd;
  int output_fd;
  int error_fd;
};

// Runs in the child, which shares the server's memory until its exec (see fork_worker): only
// system calls here, and nothing written that the server reads but the error pipe.
int run_child(void* argument) {
  const ChildStart& start = *static_cast<const ChildStart*>(argument);
  // The server's handlers must never run in here: every signal is blocked until they are reset.
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction action {};
    if (::sigaction(sig, nullptr, &action) != 0 || action.sa_handler == SIG_IGN || action.sa_handler == SIG_DFL) {
      continue;
    }
    action = {};
    action.sa_handler = SIG_DFL;
    ::sigaction(sig, &action, nullptr);
  }
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != start.parent) ::_exit(127);  // the server died before the signal was armed
  ::setsid();
  if (::dup2(start.input_fd, 0) < 0 || ::dup2(start.output_fd, 1) < 0) ::_exit(127);
  // The server ignores SIGPIPE; an ignored signal would stay ignored across exec.
  ::signal(SIGPIPE, SIG_DFL);
  ::sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  const ExecPlan& plan = *start.plan;
  if (!plan.workdir.empty() && ::chdir(plan.workdir.c_str()) != 0) ::_exit(127);
  ::execve(plan.argv[0], plan.argv.data(), plan.envp.data());
  const int code = errno;
  [[maybe_unused]] ssize_t ignored = ::write(start.error_fd, &code, sizeof code);
  ::_exit(127);
}

std::shared_ptr<WorkerProcess> fork_worker(const WorkerCommand& command) {
  const ExecPlan plan = plan_exec(command);
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    const int code = errno;
    ::close(in_pipe[0]);
    ::close(in_pipe[1]);
    throw std::system_error(code, std::generic_category(), "pipe");
  }
  // The child shares the server's memory and this thread waits until it has called exec, as
  // posix_spawn does: a fork would copy the page tables of the whole server for each chat. The
  // death signal, which posix_spawn cannot arm, is why this is done by hand.
  ChildStart start{&plan, ::getpid(), in_pipe[0], out_pipe[1], err_pipe[1]};
  std::vector<char> stack(CHILD_STACK_BYTES);
  ::sigset_t all, before;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &before);
  const pid_t pid = ::clone(run_child, stack.data() + stack.size(), CLONE_VM | CLONE_VFORK | SIGCHLD, &start);
  const int fork_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  auto process = std::make_shared<WorkerProcess>(pid < 0 ? -1 : pid, in_pipe[1], out_pipe[0]);
  if (pid < 0) {
    ::close(err_pipe[0]);
    throw std::system_error(fork_errno, std::generic_category(), "clone");
  }
  int exec_errno = 0;
  ssize_t n;
  do {
    n = ::read(err_pipe[0], &exec_errno, sizeof exec_errno);
  } while (n < 0 && errno == EINTR);
  ::close(err_pipe[0]);
  if (n == static_cast<ssize_t>(sizeof exec_errno)) {
    process->wait();
    throw std::system_error(exec_errno, std::generic_category(), "exec " + plan.argv_store[0]);
  }
  return process;
}

// Start times come from the same tick count each time; anything beyond a tick is another process.
bool same_start(double a, double b) {
  return std::fabs(a - b) < 0.005;
}

constexpr std::uintmax_t MAX_RECORD_BYTES = 4096;

nlohmann::json identity_json(const ProcessIdentity& who) {
  return {{"pid", who.pid}, {"since_boot", who.since_boot}};
}

std::optional<ProcessIdentity> identity_from(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  const auto pid = value.find("pid");
  if (pid == value.end() || !pid->is_number_integer()) return std::nullopt;
  const auto number = pid->get<std::int64_t>();
  if (number <= 0 || number > std::numeric_limits<pid_t>::max()) return std::nullopt;
  const auto since_boot = value.find("since_boot");
  if (since_boot != value.end() && since_boot->is_number()) {
    return ProcessIdentity{static_cast<pid_t>(number), since_boot->get<double>()};
  }
  // A record of an older server gives the start in wall-clock seconds.
  const auto started = value.find("started");
  if (started == value.end() || !started->is_number()) return std::nullopt;
  return ProcessIdentity{static_cast<pid_t>(number), started->get<double>() - common::boot_time_seconds()};
}

// `dir` first on PATH, and nowhere else on it.
void prepend_to_path(std::vector<std::string>& env, const std::string& dir) {
  auto entry = std::find_if(env.begin(), env.end(), [](const std::string& item) { return item.starts_with("PATH="); });
  std::string path = dir;
  if (entry != env.end()) {
    std::string_view rest = std::string_view(*entry).substr(5);
    while (!rest.empty()) {
      const auto colon = rest.find(':');
      const std::string_view part = rest.substr(0, colon);
      if (part != dir) path.append(":").append(part);
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    }
  }
  std::erase_if(env, [](const std::string& item) { return item.starts_with("PATH="); });
  env.push_back("PATH=" + path);
}

}  // namespace

const common::Logger& store_log() {
  static const common::Logger logger = get_logger("api.session_store");
  return logger;
}

std::vector<std::string> worker_environment(const WorkerCommand& command) {
  std::vector<std::string> env = command.env;
  if (env.empty()) {
    for (char** entry = environ; *entry; ++entry) env.emplace_back(*entry);
  }
  // The worker knows it runs under a server, whatever environment the caller handed over.
  std::erase_if(env, [](const std::string& item) { return item.starts_with("KESTREL_CHAT_WORKER="); });
  env.emplace_back("KESTREL_CHAT_WORKER=1");
  // A model runtime installed after the server started is usable from the next chat on, without a restart.
  if (const auto bin = local_runtime::lmstudio_bin_dir(local_runtime::local_runtime_config_path())) {
    prepend_to_path(env, bin->string());
  }
  return env;
}

std::vector<pid_t> session_members(pid_t sid) {
  std::vector<pid_t> members;
  for (const auto& info : common::list_processes()) {
    if (info.sid == sid && info.state != 'Z') members.push_back(info.pid);
  }
  return members;
}

ProcessIdentity this_process() {
  static const ProcessIdentity self = [] {
    const pid_t pid = ::getpid();
    const auto info = common::read_process(pid);
    return ProcessIdentity{pid, info ? info->since_boot : 0.0};
  }();
  return self;
}

std::optional<ProcessIdentity> identify_process(pid_t pid) {
  const auto info = common::read_process(pid);
  if (!info) return std::nullopt;
  return ProcessIdentity{pid, info->since_boot};
}

bool still_running(const ProcessIdentity& who) {
  const auto info = common::read_process(who.pid);
  return info && info->state != 'Z' && same_start(info->since_boot, who.since_boot);
}

fs::path run_record_path(const fs::path& stage_dir) {
  fs::path path = stage_dir;
  path += ".run";
  return path;
}

void write_run_record(const fs::path& stage_dir, const RunRecord& record) {
  nlohmann::json value = {{"server", identity_json(record.server)}, {"worker", nullptr}};
  if (record.worker) value["worker"] = identity_json(*record.worker);
  // Unflushed: recovery reads a record only to find the processes of a server that died while the
  // machine kept running (kill -9), and the rename has made it visible to the next server before
  // the worker gets its job. A system crash ends every process it could name; a record lost or torn
  // by one reads as none, and the staging directory is then removed after the grace time.
  const common::WriteDurabilityScope scratch(common::WriteDurabilityScope::Mode::unflushed);
  common::write_file_atomic(run_record_path(stage_dir), common::dump_json(value), 0600);
}

std::optional<RunRecord> read_run_record(const fs::path& record_path) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(record_path, ec);
  if (ec || !fs::is_regular_file(status) || fs::file_size(record_path, ec) > MAX_RECORD_BYTES || ec) {
    return std::nullopt;
  }
  std::string text;
  try {
    text = common::read_file(record_path);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  const nlohmann::json value = common::parse_json_or_discarded(text, 4, MAX_RECORD_BYTES);
  if (!value.is_object()) return std::nullopt;
  const auto server = identity_from(value.value("server", nlohmann::json()));
  if (!server) return std::nullopt;
  return RunRecord{*server, identity_from(value.value("worker", nlohmann::json()))};
}

std::size_t kill_orphaned_session(const ProcessIdentity& leader) {
  std::size_t killed = 0;
  for (int round = 0; round < MAX_KILL_ROUNDS; ++round) {
    std::set<pid_t> groups;
    for (const auto& info : common::list_processes()) {
      if (info.pid == leader.pid && !same_start(info.since_boot, leader.since_boot)) return killed;  // pid reused
      // Every member started after its leader; an older one cannot belong to that session.
      if (info.sid == leader.pid && info.state != 'Z' && info.since_boot + 0.005 >= leader.since_boot) {
        groups.insert(info.pgid);
      }
    }
    if (groups.empty()) return killed;
    for (const pid_t group : groups) {
      if (::kill(-group, SIGKILL) == 0) ++killed;
    }
  }
  return killed;
}

WorkerProcess::~WorkerProcess() {
  close_fd(input_fd_);
  close_fd(output_fd_);
  std::lock_guard lock(mutex_);
  if (!reaped_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    reap_locked();
  }
}

bool WorkerProcess::write_input(const std::string& data) {
  // A worker that died before reading its job must not take the server down with SIGPIPE: block it
  // on this thread and swallow the one the failed write raised.
  sigset_t pipe_signal, previous;
  ::sigemptyset(&pipe_signal);
  ::sigaddset(&pipe_signal, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
  bool ok = input_fd_ >= 0;
  bool broken_pipe = false;
  for (std::size_t written = 0; ok && written < data.size();) {
    const ssize_t n = ::write(input_fd_, data.data() + written, data.size() - written);
    if (n > 0) {
      written += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      broken_pipe = errno == EPIPE;
      ok = false;
    }
  }
  close_fd(input_fd_);
  if (broken_pipe && !::sigismember(&previous, SIGPIPE)) {
    const timespec no_wait{0, 0};
    ::sigtimedwait(&pipe_signal, nullptr, &no_wait);
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return ok;
}

void WorkerProcess::kill_tree() {
  std::lock_guard lock(mutex_);
  if (reaped_ || pid_ <= 0) return;
  // The worker is unreaped, so its pid (the session id of its tree) cannot have been reused.
  for (int round = 0; round < MAX_KILL_ROUNDS; ++round) {
    std::set<pid_t> groups;
    try {
      groups = live_groups(pid_);
    } catch (const std::exception&) {
      groups = {pid_};
    }
    if (groups.empty()) return;
    for (const pid_t group : groups) {
      if (::kill(-group, SIGKILL) != 0 && errno != ESRCH) {
        store_log().warning("failed to kill process group — pid={}", pid_);
        ::kill(pid_, SIGKILL);
        return;
      }
    }
  }
}

void WorkerProcess::kill_self() {
  std::lock_guard lock(mutex_);
  if (!reaped_ && pid_ > 0) ::kill(pid_, SIGKILL);
}

void WorkerProcess::wait_exited() {
  {
    std::lock_guard lock(mutex_);
    if (reaped_ || pid_ <= 0) return;
  }
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
}

bool WorkerProcess::has_exited() const {
  {
    std::lock_guard lock(mutex_);
    if (reaped_ || pid_ <= 0) return true;
  }
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
  return info.si_pid == pid_;
}

void WorkerProcess::reap_locked() {
  int status = 0;
  pid_t done;
  do {
    done = ::waitpid(pid_, &status, 0);
  } while (done < 0 && errno == EINTR);
  reaped_ = true;
  status_ = done == pid_ ? status : -1;
}

bool WorkerProcess::wait(std::optional<std::chrono::milliseconds> timeout) {
  {
    std::lock_guard lock(mutex_);
    if (reaped_ || pid_ <= 0) return true;
  }
  if (timeout) {
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    if (pidfd >= 0) {
      pollfd watch{pidfd, POLLIN, 0};
      int ready;
      do {
        ready = ::poll(&watch, 1, static_cast<int>(timeout->count()));
      } while (ready < 0 && errno == EINTR);
      ::close(pidfd);
      if (ready == 0) return false;
    }
  } else {
    // Wait for the exit without reaping, so kill_tree never races a reaped (reusable) pid.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
  }
  std::lock_guard lock(mutex_);
  if (!reaped_) reap_locked();
  return true;
}

std::optional<int> WorkerProcess::exit_status() const {
  std::lock_guard lock(mutex_);
  if (!reaped_) return std::nullopt;
  return status_;
}

WorkerSpawner::WorkerSpawner() : thread_([this] { loop(); }) {}

WorkerSpawner::~WorkerSpawner() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void WorkerSpawner::loop() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

std::shared_ptr<WorkerProcess> WorkerSpawner::spawn(const WorkerCommand& command) {
  auto promise = std::make_shared<std::promise<std::shared_ptr<WorkerProcess>>>();
  auto result = promise->get_future();
  {
    std::lock_guard lock(mutex_);
    jobs_.emplace_back([promise, &command] {
      try {
        promise->set_value(fork_worker(command));
      } catch (...) {
        promise->set_exception(std::current_exception());
      }
    });
  }
  wake_.notify_one();
  return result.get();
}

}  // namespace corvane::api
