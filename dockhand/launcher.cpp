/*
 * Starts configured programs as child processes, records each start in a JSON .running file in the
 * program's working directory, and stops them through the tracker. Launch spawns the platform
 * command and writes that file; a silent program is put in a new session with its output sent to
 * /dev/null or a log file, and a detached waiter removes the file when it exits.
 * LaunchAndWaitForReady then polls the tracked port until it accepts connections or the timeout
 * passes. LaunchAll and StopAll run one thread per program through run_all, which collects results
 * from a ResultQueue in completion order and prints one line for each.
 */
#include "dockhand/launcher.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/files.hpp"
#include "common/process.hpp"
#include "common/strings.hpp"
#include "common/time_format.hpp"

namespace dockhand {

namespace fs = std::filesystem;

namespace {

using SteadyClock = std::chrono::steady_clock;

// One program's outcome in an "all" command.
struct TaskResult {
  std::string name;
  Status err;
  // Time from the worker starting its task to pushing this result; run_all prints it in seconds.
  std::chrono::nanoseconds elapsed{};
};

// The queue the parallel tasks report into; the collecting caller alone reads it.
class ResultQueue {
 public:
  // Appends under the lock and wakes the waiting reader only after the lock is released, so the
  // woken reader does not block on the mutex straight away.
  void push(TaskResult result) {
    {
      std::lock_guard lock(mutex_);
      results_.push_back(std::move(result));
    }
    ready_.notify_one();
  }
  TaskResult pop() {
    std::unique_lock lock(mutex_);
    // Blocks until some worker has pushed; the predicate form also rides out spurious wakeups.
    ready_.wait(lock, [&] { return !results_.empty(); });
    TaskResult result = std::move(results_.front());
    results_.pop_front();
    return result;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<TaskResult> results_;
};

// Opens /dev/null or the log file for a silent child; -1 with the error on failure.
Result<int> open_silent_output(const PlatformConfig& view, const fs::path& workdir) {
  // An empty log_file means the output is discarded.
  if (view.log_file.empty()) return {::open("/dev/null", O_WRONLY | O_CLOEXEC), std::nullopt};
  fs::path log = view.log_file;
  // A relative log path is taken against the program's absolute workdir, e.g. "svc.log" with
  // workdir /opt/svc gives /opt/svc/svc.log; with no workdir it stays relative to the manager's
  // current directory.
  if (log.is_relative() && !workdir.empty()) log = workdir / log;
  DebugPrint("日志文件: {}", log.string());
  // O_APPEND keeps the output of earlier runs. O_CLOEXEC keeps the descriptor from leaking through
  // exec; the spawn receives it only through stdout_fd and stderr_fd.
  int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::string reason = std::strerror(errno);
    DebugPrint("打开日志文件失败: {}", reason);
    return {-1, make_error("打开日志文件失败: {}", reason)};
  }
  return {fd, std::nullopt};
}

void remove_running_file(const Program& program) {
  fs::path path = getRunningFilePath(program);
  std::error_code ec;
  // remove returns false both when the file was already gone (ec clear) and when removal fails (ec
  // set), so only a set ec counts as a failure.
  if (fs::remove(path, ec) || !ec) {
    DebugPrint("清理.running文件: {}", path.string());
  } else {
    DebugPrint("清理.running文件失败: {}", ec.message());
  }
}

void close_fd(int fd) {
  if (fd >= 0) ::close(fd);
}

std::string joined_args(const std::vector<std::string>& args) {
  return common::join(args, " ");
}

double seconds_of(std::chrono::nanoseconds elapsed) {
  return std::chrono::duration<double>(elapsed).count();
}

// Runs the task for every program in its own jthread and prints each outcome as it arrives, so the
// lines follow completion order, not input order. An error whose message equals skipped_text is
// printed with skipped_line instead of as a failure, but it is still stored as an error in the
// returned map.
template <typename Task>
std::map<std::string, Status> run_all(const std::vector<Program>& programs, Task task, const char* success_line,
                                      const char* skipped_text, const char* skipped_line) {
  std::map<std::string, Status> outcomes;
  if (programs.empty()) return outcomes;
  ResultQueue queue;
  std::vector<std::jthread> workers;
  workers.reserve(programs.size());
  for (const auto& program : programs) {
    // The captured references stay valid because workers is declared after queue: on return its
    // jthreads are joined before queue is destroyed. Exceptions are turned into errors, so every
    // worker pushes exactly one result.
    workers.emplace_back([&queue, &task, &program] {
      auto started = SteadyClock::now();
      Status err;
      try {
        err = task(program);
      } catch (const std::exception& e) {
        err = Error(e.what());
      }
      queue.push({program.name, std::move(err), SteadyClock::now() - started});
    });
  }
  std::mutex outcomes_mutex;  // guards `outcomes`
  // Pops exactly one result per program, which matches the single push each worker makes.
  for (std::size_t i = 0; i < programs.size(); ++i) {
    TaskResult result = queue.pop();
    double seconds = seconds_of(result.elapsed);
    if (!result.err) {
      // success_line and skipped_line are runtime format strings that take the name and the
      // seconds, e.g. 1.5 s prints as 1.50s.
      PrintOut(fmt::format(fmt::runtime(success_line), result.name, seconds));
    } else if (result.err->message() == skipped_text) {
      PrintOut(fmt::format(fmt::runtime(skipped_line), result.name, seconds));
    } else {
      PrintOut(fmt::format("✗ {} - 失败: {} (耗时: {:.2f}s)\n", result.name, *result.err, seconds));
    }
    std::lock_guard lock(outcomes_mutex);
    // insert_or_assign keeps the last result when two programs share a name.
    outcomes.insert_or_assign(result.name, std::move(result.err));
  }
  return outcomes;
}

}  // namespace

// One second or more is shown in seconds, anything less in milliseconds, with three decimals whose
// trailing zeros and bare point are trimmed. For example, 1.520 s gives "1.52s", 350 ms gives
// "350ms", and exactly 2 s becomes "2.000", then "2", then "2s".
std::string FormatDuration(std::chrono::nanoseconds elapsed) {
  using namespace std::chrono;
  std::string text;
  if (elapsed >= seconds(1)) {
    text = fmt::format("{:.3f}", duration<double>(elapsed).count());
  } else {
    text = fmt::format("{:.3f}", duration<double, std::milli>(elapsed).count());
  }
  while (!text.empty() && text.back() == '0') text.pop_back();
  if (!text.empty() && text.back() == '.') text.pop_back();
  return text + (elapsed >= seconds(1) ? "s" : "ms");
}

// Maps the port state to one of two display strings and passes tracker errors through unchanged.
Result<std::string> Launcher::GetStatus(const Program& program) {
  auto running = tracker_.IsRunning(program);
  if (!running.ok()) return {{}, running.error};
  return {running.value ? "运行中" : "未运行", std::nullopt};
}

Result<bool> Launcher::checkRunning(const Program& program, std::string_view action) {
  DebugPrint("开始{}程序: {}", action, program.name);
  DebugPrint("检查程序运行状态...");
  auto running = tracker_.IsRunning(program);
  if (!running.ok()) {
    DebugPrint("检查状态失败: {}", *running.error);
    return {false, make_error("检查程序状态失败: {}", *running.error)};
  }
  DebugPrint("程序运行状态: {}", running.value);
  return running;
}

// Refuses to start when the tracked port already answers or when no platform view exists. Because
// the running check comes first, a program with no tracked port fails here before anything is
// spawned.
Status Launcher::Launch(const Program& program) {
  auto running = checkRunning(program, "启动");
  if (!running.ok()) return running.error;
  if (running.value) return make_error("程序 {} 已在运行", program.name);
  auto view = PlatformView(program);
  if (!view) return make_error("程序 {} 当前平台无可用配置", program.name);

  common::SpawnOptions spawn;
  spawn.program = view->command;
  spawn.args = view->args;
  DebugPrint("执行命令: {} {}", view->command, joined_args(view->args));
  fs::path workdir;
  if (!view->workdir.empty()) {
    std::error_code ec;
    // Resolved against the manager's current directory; the same absolute path also anchors a
    // relative log file.
    workdir = fs::absolute(view->workdir, ec);
    if (ec) {
      DebugPrint("获取工作目录失败: {}", ec.message());
      return make_error("获取工作目录绝对路径失败: {}", ec.message());
    }
    spawn.workdir = workdir;
    DebugPrint("工作目录: {}", workdir.string());
  } else {
    DebugPrint("工作目录: <当前目录>");
  }

  int null_in = -1;
  int output = -1;
  if (program.silent) {
    DebugPrint("启动模式: 静默启动（后台运行）");
    auto opened = open_silent_output(*view, workdir);
    if (!opened.ok()) return opened.error;
    output = opened.value;
    null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // The POSIX form of a hidden window: its own session, no terminal, no console input.
    spawn.new_session = true;
    spawn.stdin_fd = null_in;
    spawn.stdout_fd = output;
    spawn.stderr_fd = output;
  } else {
    DebugPrint("启动模式: 前台运行");
  }

  DebugPrint("正在启动进程...");
  pid_t pid = 0;
  try {
    pid = common::spawn_process(spawn);
  } catch (const std::system_error& e) {
    // On spawn failure both descriptors are closed here, since no child ever received them.
    close_fd(null_in);
    close_fd(output);
    DebugPrint("启动失败: {}", e.what());
    return make_error("启动程序失败: {}", e.what());
  }
  // The child holds its own copies; the manager needs no log descriptor while it waits.
  close_fd(null_in);
  close_fd(output);
  DebugPrint("进程启动成功，PID: {}", pid);
  // A failed running file is only logged: the process is already running, and stopping can still
  // fall back to the port.
  if (auto failed = createRunningFile(program, pid, view->command, view->args)) {
    DebugPrint("创建.running文件失败: {}", *failed);
  }
  if (program.silent) {
    // Lives only as long as the manager: when the manager ends first, `stop` removes the file later.
    std::thread([program, pid] {
      int status = 0;
      // Retries only on EINTR; any other waitpid failure falls through to removing the file, just
      // as the child's exit does.
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      remove_running_file(program);
    }).detach();
  }
  return std::nullopt;
}

Status Launcher::createRunningFile(const Program& program, pid_t pid, const std::string& command,
                                   const std::vector<std::string>& args) {
  fs::path path = getRunningFilePath(program);
  // start_time is the manager's clock at spawn, in Unix seconds. stopByPIDFile later accepts the
  // pid only if the process's own start time is within 2 s of it. The command is stored as one
  // space-joined string.
  RunningInfo info{pid, program.name, common::unix_seconds(), command + " " + joined_args(args)};
  std::string text;
  try {
    text = EncodeRunningInfo(info);
  } catch (const std::exception& e) {
    return make_error("序列化运行信息失败: {}", e.what());
  }
  std::error_code ec;
  // create_directories reports no error when the directory already exists.
  fs::create_directories(path.parent_path(), ec);
  if (ec) return make_error("创建目录失败: {}", ec.message());
  try {
    common::write_file_atomic(path, text, 0644);
  } catch (const std::exception& e) {
    return make_error("写入.running文件失败: {}", e.what());
  }
  DebugPrint("创建.running文件: {} (PID: {})", path.string(), pid);
  return std::nullopt;
}

void Launcher::cleanupRunningFile(const Program& program) {
  remove_running_file(program);
}

// The timeout counts from before Launch, so the time spent spawning is included.
Status Launcher::LaunchAndWaitForReady(const Program& program, std::chrono::milliseconds timeout) {
  DebugPrint("开始启动程序并等待就绪: {}", program.name);
  auto started = SteadyClock::now();
  if (auto failed = Launch(program)) return make_error("启动失败: {}", *failed);
  if (program.track_value.empty()) return Error("程序未配置端口号，无法验证启动状态");
  DebugPrint("等待程序 {} 端口 {} 被占用...", program.name, program.track_value);
  const Timing& timing = tracker_.timing();
  int misses = 0;
  // Polls every ready_poll_fast for the first 100 misses and ready_poll_slow after that. A failed
  // port check also counts as a miss, but it always waits the fast interval.
  while (SteadyClock::now() - started <= timeout) {
    auto open = tracker_.checkByPort(program.track_value);
    if (!open.ok()) {
      DebugPrint("端口检查失败: {}", *open.error);
      std::this_thread::sleep_for(timing.ready_poll_fast);
      ++misses;
      continue;
    }
    if (open.value) {
      DebugPrint("程序 {} 端口 {} 已被占用，启动完成，耗时: {}", program.name, program.track_value,
                 FormatDuration(SteadyClock::now() - started));
      return std::nullopt;
    }
    ++misses;
    std::this_thread::sleep_for(misses < 100 ? timing.ready_poll_fast : timing.ready_poll_slow);
  }
  // The timeout is shown in whole seconds, e.g. 30000 ms prints as 30.
  return make_error("启动超时（{:.0f}秒），端口未被占用", std::chrono::duration<double>(timeout).count());
}

Status Launcher::Stop(const Program& program) {
  auto running = checkRunning(program, "停止");
  if (!running.ok()) return running.error;
  if (!running.value) return make_error("程序 {} 未在运行", program.name);
  if (auto failed = tracker_.StopProcess(program)) return make_error("停止程序失败: {}", *failed);
  DebugPrint("验证程序是否已停止...");
  // Up to four checks, with a stop_check_interval sleep before each check but the first. A check
  // that errors is skipped, and only a port that no longer answers counts as stopped.
  for (int check = 1; check <= 4; ++check) {
    if (check > 1) {
      std::this_thread::sleep_for(tracker_.timing().stop_check_interval);
      DebugPrint("第 {} 次检查程序是否停止...", check);
    }
    auto still = tracker_.IsRunning(program);
    if (!still.ok()) {
      DebugPrint("验证停止状态失败: {}", *still.error);
      continue;
    }
    if (!still.value) {
      DebugPrint("程序 {} 已成功停止", program.name);
      return std::nullopt;
    }
  }
  return make_error("程序 {} 停止失败，仍在运行", program.name);
}

// The value is true only when the program was running and Stop succeeded; a program that was not
// running gives false with no error.
Result<bool> Launcher::StopIfRunning(const Program& program) {
  auto running = tracker_.IsRunning(program);
  if (!running.ok()) return {false, running.error};
  if (!running.value) return {false, std::nullopt};
  if (auto failed = Stop(program)) return {false, failed};
  return {true, std::nullopt};
}

std::map<std::string, Status> Launcher::LaunchAll(const std::vector<Program>& programs) {
  auto task = [this](const Program& program) -> Status {
    auto running = tracker_.IsRunning(program);
    if (!running.ok()) return make_error("检查状态失败: {}", *running.error);
    // This text equals the skipped_text passed below, so run_all prints the program as already
    // running rather than as failed.
    if (running.value) return Error("已在运行");
    return LaunchAndWaitForReady(program, tracker_.timing().ready_timeout);
  };
  return run_all(programs, task, "✓ {} - 启动成功 (耗时: {:.2f}s)\n", "已在运行", "→ {} - 已在运行 (耗时: {:.2f}s)\n");
}

std::map<std::string, Status> Launcher::StopAll(const std::vector<Program>& programs) {
  auto task = [this](const Program& program) -> Status {
    auto running = tracker_.IsRunning(program);
    if (!running.ok()) return make_error("检查状态失败: {}", *running.error);
    if (!running.value) return Error("未在运行");
    // Unlike Stop, this does not re-check the port after StopProcess returns.
    return tracker_.StopProcess(program);
  };
  return run_all(programs, task, "✓ {} - 停止成功 (耗时: {:.2f}s)\n", "未在运行", "→ {} - 未在运行 (耗时: {:.2f}s)\n");
}

}  // namespace dockhand
