/*
 * Decides whether programs run and stops them. A program counts as running only when its tracked
 * port accepts a loopback TCP connection. StopProcess reads the .running record, then tries
 * stopByPIDFile, which signals the recorded pid only while its start time still matches. It then
 * waits for the port to free, and if the port stays busy or the file path failed, it falls back to
 * stopByPort, which terminates only the listeners tied to the record or matching the program's
 * directory, executable or command line. terminateProcess sends SIGTERM, waits stop_grace, then
 * sends SIGKILL. ProcessCache shares a timed process list between threads.
 */
#include "dockhand/tracker.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "common/files.hpp"
#include "common/json_util.hpp"

namespace dockhand {

namespace fs = std::filesystem;

namespace {

constexpr pid_t kLowestPortStopPid = 1000;  // identifiers up to this belong to the system

void sleep_for(std::chrono::milliseconds delay) {
  std::this_thread::sleep_for(delay);
}

// Only one level deep: grandchildren are neither listed nor signalled.
std::vector<pid_t> direct_children(pid_t pid) {
  std::vector<pid_t> out;
  try {
    for (const auto& info : common::list_processes()) {
      if (info.ppid == pid) out.push_back(info.pid);
    }
  } catch (const std::exception&) {
    // an unreadable process table counts as no children
  }
  return out;
}

// True while a live (not zombie) member of the process group remains.
bool group_alive(pid_t pgid) {
  // kill with signal 0 probes the group, and ESRCH means no member exists. Other results fall
  // through to the scan, which also ignores zombies that kill still reports as present.
  if (::kill(-pgid, 0) != 0 && errno == ESRCH) return false;
  try {
    for (const auto& info : common::list_processes()) {
      if (info.pgid == pgid && info.state != 'Z' && info.state != 'X') return true;
    }
    return false;
  } catch (const std::exception&) {
    // Without a process table, only the leader itself is checked.
    return common::process_alive(pgid);
  }
}

// Waits up to `limit` for the condition to turn false.
bool wait_until_gone(const std::function<bool()>& alive, std::chrono::milliseconds limit,
                     std::chrono::milliseconds step) {
  // The condition is tested before the deadline, so an already-false condition returns true even
  // with a zero limit. Each sleep is capped at 20 ms.
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (alive()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    sleep_for(std::min(step, std::chrono::milliseconds(20)));
  }
  return true;
}

// Returns the errno of signalling `pid` itself (0 on success); the children's outcomes are only logged.
int signal_with_children(pid_t pid, int sig) {
  auto children = direct_children(pid);
  if (!children.empty() && sig == SIGTERM) DebugPrint("找到 {} 个子进程，先终止子进程", children.size());
  for (pid_t child : children) {
    if (::kill(child, sig) == 0) {
      DebugPrint("已终止子进程 PID={}", child);
    } else {
      DebugPrint("终止子进程 PID={} 失败: {}", child, std::strerror(errno));
    }
  }
  // ESRCH counts as success because the process is already gone, so only other errors, such as
  // EPERM, are returned.
  return ::kill(pid, sig) == 0 || errno == ESRCH ? 0 : errno;
}

fs::path absolute_or_empty(const std::string& path) {
  if (path.empty()) return {};
  std::error_code ec;
  // weakly_canonical resolves symlinks and .. in the existing part of the path so it can be
  // compared with a process's directory. Any error yields an empty path, which callers treat as no
  // workdir.
  auto absolute = fs::weakly_canonical(fs::absolute(path, ec), ec);
  return ec ? fs::path() : absolute;
}

// A command containing a slash is a path; a relative one is taken against workdir. A bare name is
// searched along PATH and the first executable entry wins, e.g. "python3" with PATH
// /usr/local/bin:/usr/bin gives /usr/local/bin/python3 if that file is executable. An empty PATH
// entry checks the current directory. When nothing is found, the result is an empty path.
fs::path resolve_command(const std::string& command, const fs::path& workdir) {
  if (command.empty()) return {};
  std::error_code ec;
  if (command.find('/') != std::string::npos) {
    fs::path candidate = fs::path(command).is_absolute() || workdir.empty() ? fs::path(command) : workdir / command;
    return fs::weakly_canonical(fs::absolute(candidate, ec), ec);
  }
  const char* path_env = std::getenv("PATH");
  std::string_view dirs = path_env ? path_env : "";
  while (!dirs.empty()) {
    auto colon = dirs.find(':');
    fs::path candidate = fs::path(std::string(dirs.substr(0, colon))) / command;
    if (::access(candidate.c_str(), X_OK) == 0) return fs::weakly_canonical(candidate, ec);
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return {};
}

}  // namespace

ProcessCache::ProcessCache(std::chrono::milliseconds ttl, Lister lister) : ttl_(ttl), lister_(std::move(lister)) {}

// Readers share the lock while the list is fresh. A stale list is refreshed under the exclusive
// lock, re-checking freshness first because another thread may have refreshed it between the two
// locks. A throwing lister leaves the previous list and timestamp as they were.
Result<std::vector<common::ProcessInfo>> ProcessCache::GetProcesses() {
  {
    std::shared_lock lock(mutex_);
    if (present_ && std::chrono::steady_clock::now() - lastUpdate_ < ttl_) {
      DebugPrint("使用缓存的进程列表 ({} 个进程)", processes_.size());
      return {processes_, std::nullopt};
    }
  }
  std::unique_lock lock(mutex_);
  if (present_ && std::chrono::steady_clock::now() - lastUpdate_ < ttl_) return {processes_, std::nullopt};
  DebugPrint("刷新进程列表缓存...");
  try {
    processes_ = lister_();
  } catch (const std::exception& e) {
    return {{}, Error(e.what())};
  }
  present_ = true;
  lastUpdate_ = std::chrono::steady_clock::now();
  DebugPrint("进程列表缓存已更新 ({} 个进程)", processes_.size());
  return {processes_, std::nullopt};
}

// Forces the next GetProcesses call to refresh, whatever the ttl.
void ProcessCache::Clear() {
  std::unique_lock lock(mutex_);
  processes_.clear();
  present_ = false;
}

std::string EncodeRunningInfo(const RunningInfo& info) {
  // ordered_json keeps the keys in this order in the file, written with an indent of 2.
  nlohmann::ordered_json doc;
  doc["pid"] = info.pid;
  doc["name"] = info.name;
  doc["start_time"] = info.start_time;
  doc["command"] = info.command;
  return common::dump_json(doc, 2);
}

// Missing keys default to 0 or empty, so a record without a pid decodes with pid 0, which callers
// reject as pid <= 1. Parse errors and values of the wrong type become nullopt.
std::optional<RunningInfo> DecodeRunningInfo(std::string_view text) {
  try {
    auto doc = common::parse_json(text);
    if (!doc.is_object()) return std::nullopt;
    RunningInfo info;
    info.pid = doc.value("pid", 0);
    info.name = doc.value("name", std::string());
    info.start_time = doc.value("start_time", std::int64_t{0});
    info.command = doc.value("command", std::string());
    return info;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The platform workdir wins over the program's own workdir, which wins over the current directory.
// For example, program api with workdir /srv/api gives /srv/api/.api.running.
fs::path getRunningFilePath(const Program& program) {
  auto view = PlatformView(program);
  fs::path dir = ".";
  if (view && !view->workdir.empty()) {
    dir = view->workdir;
  } else if (!program.workdir.empty()) {
    dir = program.workdir;
  }
  return dir / ("." + program.name + ".running");
}

// Any one of three checks suffices: the process's current directory is the expected one, its
// executable is the resolved command, or a command-line word is the command or has the same file
// name.
bool ProcessMatchesProgram(pid_t pid, const Program& program) {
  auto view = PlatformView(program);
  if (!view) return false;
  fs::path workdir = absolute_or_empty(view->workdir);
  std::error_code ec;
  // Without a workdir the program inherited the manager's directory, which is where `stop` runs too.
  fs::path expected_cwd = workdir.empty() ? fs::current_path(ec) : workdir;
  if (!expected_cwd.empty()) {
    if (auto cwd = common::process_cwd(pid); cwd && fs::equivalent(*cwd, expected_cwd, ec)) return true;
  }
  fs::path command = resolve_command(view->command, workdir);
  if (!command.empty()) {
    if (auto exe = common::process_executable(pid); exe && fs::equivalent(*exe, command, ec)) return true;
  }
  if (view->command.empty()) return false;
  // Scripts run through their interpreter: the script shows up as a later command-line word.
  std::string command_name = fs::path(view->command).filename().string();
  for (const auto& word : common::process_cmdline(pid)) {
    // E.g. command ./run.sh matches the command line "/bin/sh /opt/svc/run.sh" through the file
    // name run.sh.
    if (word == view->command || (!command_name.empty() && fs::path(word).filename() == command_name)) return true;
  }
  return false;
}

bool RecordedProcessAlive(const RunningInfo& info) {
  if (info.pid <= 1) return false;
  auto process = common::read_process(info.pid);
  // The 2 s tolerance absorbs the record's whole-second start time, e.g. recorded 100 against an
  // actual 101.4 still matches.
  return process && common::process_alive(info.pid) &&
         std::fabs(process->start_time - static_cast<double>(info.start_time)) <= 2.0;
}

bool BelongsToRecordedProcess(const common::ProcessInfo& process, const RunningInfo& info,
                              const std::vector<common::ProcessInfo>& processes) {
  // The process belongs to the record when it is the live recorded process, sits in its session or
  // group, or descends from it.
  if (info.pid <= 1) return false;
  const bool alive = RecordedProcessAlive(info);
  if (!alive && common::process_alive(info.pid)) return false;  // the identifier went to another process
  if (process.pid == info.pid) return alive;
  // While a member of its session or group remains, the kernel does not hand the leader's identifier
  // to a new process, so members are the recorded program's even after the leader has gone.
  if (process.sid == info.pid || process.pgid == info.pid) return true;
  if (!alive) return false;
  std::unordered_map<pid_t, pid_t> parent_of;
  for (const auto& entry : processes) parent_of[entry.pid] = entry.ppid;
  pid_t current = process.ppid;
  // The walk is bounded by the number of processes, so a cycle in stale parent data cannot loop
  // forever. Reaching pid 1 or an unknown parent ends it.
  for (std::size_t steps = 0; current > 1 && steps < processes.size(); ++steps) {
    if (current == info.pid) return true;
    auto it = parent_of.find(current);
    if (it == parent_of.end()) break;
    current = it->second;
  }
  return false;
}

// Accepts an optional leading plus, and the whole text must parse: "+8080" gives 8080, while "
// 8080" and "80a" give nullopt. Callers check the range.
std::optional<long long> ParsePort(std::string_view text) {
  long long value = 0;
  const char* begin = text.data();
  const char* end = begin + text.size();
  if (begin != end && *begin == '+') ++begin;
  auto [ptr, ec] = std::from_chars(begin, end, value);
  if (ec != std::errc() || ptr != end || begin == end) return std::nullopt;
  return value;
}

// Makes a non-blocking connect to 127.0.0.1. It succeeds on an immediate connect, or on
// EINPROGRESS followed by a writable poll within the timeout and a zero SO_ERROR. Refusals,
// timeouts and out-of-range ports all count as not open.
bool ProbePort(long long port, std::chrono::milliseconds timeout) {
  if (port < 1 || port > 65535) return false;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool connected = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    connected = true;
  } else if (errno == EINPROGRESS) {
    pollfd waiter{fd, POLLOUT, 0};
    if (::poll(&waiter, 1, static_cast<int>(timeout.count())) == 1) {
      int error = 0;
      socklen_t length = sizeof error;
      connected = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
    }
  }
  ::close(fd);
  return connected;
}

// Gathers the LISTEN socket inodes on the port, then lists each process holding any of them once,
// skipping pids up to kLowestPortStopPid.
std::vector<common::ProcessInfo> FindPortListeners(const std::vector<common::ProcessInfo>& processes,
                                                   std::uint16_t port) {
  std::unordered_set<std::uint64_t> listening;
  for (const auto& socket : common::list_tcp_sockets()) {
    if (socket.local_port == port && socket.state == "LISTEN") listening.insert(socket.inode);
  }
  std::vector<common::ProcessInfo> owners;
  if (listening.empty()) return owners;
  for (const auto& process : processes) {
    if (process.pid <= kLowestPortStopPid) continue;
    for (auto inode : common::process_socket_inodes(process.pid)) {
      if (listening.count(inode)) {
        owners.push_back(process);
        break;
      }
    }
  }
  return owners;
}

Tracker::Tracker(ProcessCache& cache, Timing timing) : processCache_(cache), timing_(timing) {}

Result<bool> Tracker::checkByPort(std::string_view port_text) {
  auto port = ParsePort(port_text);
  if (!port) {
    DebugPrint("端口号解析失败: {}", port_text);
    return {false, make_error("无效的端口号: {}", port_text)};
  }
  DebugPrint("检查端口 {} 是否被占用", *port);
  if (!ProbePort(*port, timing_.probe_timeout)) {
    DebugPrint("端口 {} 未被占用", *port);
    return {false, std::nullopt};
  }
  DebugPrint("端口 {} 可连接，程序正在运行", *port);
  return {true, std::nullopt};
}

// Running means only that something answers on the port, whichever process that is.
Result<bool> Tracker::IsRunning(const Program& program) {
  if (program.track_value.empty()) return {false, make_error("程序 {} 未配置端口号", program.name)};
  DebugPrint("检查程序 {} 端口 {} 是否被占用", program.name, program.track_value);
  return checkByPort(program.track_value);
}

Status Tracker::StopProcess(const Program& program) {
  DebugPrint("停止程序: {}", program.name);
  // Read before stopByPIDFile removes the file: stopping by port still needs to know what was started.
  std::optional<RunningInfo> recorded;
  try {
    if (auto text = common::read_file_if_exists(getRunningFilePath(program))) recorded = DecodeRunningInfo(*text);
  } catch (const std::exception&) {
    // unreadable: stopByPIDFile reports it
  }
  if (auto failed = stopByPIDFile(program)) {
    DebugPrint("通过PID文件停止失败: {}，尝试通过端口停止", *failed);
    if (program.track_value.empty()) return failed;
    return stopByPort(program, program.track_value, recorded);
  }
  if (program.track_value.empty()) return std::nullopt;
  DebugPrint("验证端口 {} 是否已释放", program.track_value);
  // Up to ten polls, port_release_poll apart, before treating the port as still busy; a check that
  // errors counts as busy.
  for (int round = 0; round < 10; ++round) {
    sleep_for(timing_.port_release_poll);
    auto busy = checkByPort(program.track_value);
    if (busy.ok() && !busy.value) {
      DebugPrint("端口 {} 已释放", program.track_value);
      return std::nullopt;
    }
  }
  DebugPrint("端口 {} 仍被占用，尝试强制停止", program.track_value);
  return stopByPort(program, program.track_value, recorded);
}

Status Tracker::stopByPIDFile(const Program& program) {
  fs::path path = getRunningFilePath(program);
  DebugPrint("读取PID文件: {}", path.string());
  std::optional<std::string> text;
  try {
    text = common::read_file_if_exists(path);
  } catch (const std::exception& e) {
    return make_error("读取PID文件失败: {}", e.what());
  }
  if (!text) return Error("PID文件不存在");
  auto remove_file = [&] {
    std::error_code ec;
    fs::remove(path, ec);
  };
  auto info = DecodeRunningInfo(*text);
  // Treated as corrupt because kill with pid 1, 0 or a negative pid would signal init, the
  // caller's group or many processes.
  if (!info || info->pid <= 1) {
    DebugPrint("PID文件损坏，删除文件");
    remove_file();
    return Error("PID文件损坏");
  }
  // The identifier may since have gone to an unrelated process: signal it only when its start time
  // still fits what this file recorded. The start time is the whole test: a program may change its
  // directory and exec another executable, so nothing else about it need look as configured.
  if (!RecordedProcessAlive(*info)) {
    DebugPrint("PID文件已过期 (PID={})，删除文件", info->pid);
    remove_file();
    return Error("PID文件已过期");
  }
  DebugPrint("找到进程 PID={}，直接终止", info->pid);
  if (auto failed = terminateProcess(info->pid)) {
    DebugPrint("终止进程失败: {}", *failed);
    // While the process still runs, the file is the only record that it is ours; keep it.
    if (!RecordedProcessAlive(*info)) remove_file();
    return make_error("终止进程 PID={} 失败: {}", info->pid, *failed);
  }
  std::error_code ec;
  if (fs::remove(path, ec) || !ec) {
    DebugPrint("已删除PID文件");
  } else {
    DebugPrint("删除PID文件失败: {}", ec.message());
  }
  DebugPrint("成功停止进程 PID={}", info->pid);
  return std::nullopt;
}

// Every listener is examined. Ours are terminated, and a foreign one is only reported after the
// loop, by the first such pid, so a mix stops ours yet still returns an error. The first
// termination failure returns at once.
Status Tracker::stopByPort(const Program& program, std::string_view port_text,
                           const std::optional<RunningInfo>& recorded) {
  auto port = ParsePort(port_text);
  if (!port) return make_error("无效的端口号: {}", port_text);
  DebugPrint("通过端口 {} 查找并停止进程", *port);
  auto processes = processCache_.GetProcesses();
  if (!processes.ok()) return make_error("获取进程列表失败: {}", *processes.error);
  std::vector<common::ProcessInfo> owners;
  if (*port >= 1 && *port <= 65535) owners = FindPortListeners(processes.value, static_cast<std::uint16_t>(*port));
  if (owners.empty()) return make_error("未找到占用端口 {} 的进程", *port);

  std::optional<pid_t> foreign;
  std::size_t stopped = 0;
  for (const auto& owner : owners) {
    DebugPrint("找到占用端口 {} 的进程: {} (PID={})", *port, owner.name, owner.pid);
    // Another program that happens to hold the port is not ours to kill.
    const bool ours = (recorded && BelongsToRecordedProcess(owner, *recorded, processes.value)) ||
                      ProcessMatchesProgram(owner.pid, program);
    if (!ours) {
      if (!foreign) foreign = owner.pid;
      continue;
    }
    if (auto failed = terminateProcess(owner.pid)) {
      DebugPrint("停止进程 PID={} 失败: {}", owner.pid, *failed);
      return make_error("停止进程 PID={} 失败: {}", owner.pid, *failed);
    }
    DebugPrint("成功停止进程 PID={}", owner.pid);
    ++stopped;
  }
  if (foreign) return make_error("端口 {} 被其他进程占用 (PID={})，未终止该进程", *port, *foreign);
  DebugPrint("成功停止 {} 个占用端口 {} 的进程", stopped, *port);
  return std::nullopt;
}

Status Tracker::terminateProcess(pid_t pid) {
  DebugPrint("终止进程及子进程 PID={}", pid);
  if (pid <= 1 || !common::process_alive(pid)) {
    DebugPrint("进程 PID={} 不存在或已停止", pid);
    return std::nullopt;
  }
  // A program started silently leads its own process group: the whole group gets the signals,
  // so helpers it started stop with it. Otherwise the process and its direct children do.
  bool leads_group = ::getpgid(pid) == pid;
  auto send = [&](int sig) -> int {
    // A negative pid signals the whole group; ESRCH means it is already empty and counts as
    // success.
    if (leads_group) return ::kill(-pid, sig) == 0 || errno == ESRCH ? 0 : errno;
    return signal_with_children(pid, sig);
  };
  auto still_there = [&] { return leads_group ? group_alive(pid) : common::process_alive(pid); };
  if (int err = send(SIGTERM)) return make_error("强制终止失败: {}", std::strerror(err));
  DebugPrint("已向进程 PID={} 发送终止信号 (SIGTERM)", pid);
  if (wait_until_gone(still_there, timing_.stop_grace, timing_.kill_poll)) {
    DebugPrint("进程 PID={} 已在终止信号后退出", pid);
    return std::nullopt;
  }
  DebugPrint("进程 PID={} 在 {:g} 秒内未退出", pid, std::chrono::duration<double>(timing_.stop_grace).count());
  DebugPrint("强制终止主进程 PID={}", pid);
  if (int err = send(SIGKILL)) return make_error("强制终止失败: {}", std::strerror(err));
  // After SIGKILL, only the leader pid is polled, four times kill_poll apart, plus one final
  // check.
  for (int round = 0; round < 4; ++round) {
    sleep_for(timing_.kill_poll);
    if (!common::process_alive(pid)) {
      DebugPrint("进程 PID={} 已被强制终止", pid);
      return std::nullopt;
    }
  }
  if (common::process_alive(pid)) return make_error("进程 PID={} 拒绝停止", pid);
  DebugPrint("进程 PID={} 已停止", pid);
  return std::nullopt;
}

}  // namespace dockhand
