/*
 * Starts child processes with posix_spawnp and reads process and socket facts from /proc text
 * files. spawn_process keeps its attribute and file-action objects in a SpawnSetup, so both are
 * destroyed on every exit, a throwing check included. read_process parses one stat file through
 * read_small_file and parse_stat; list_processes applies it to each numeric /proc entry and
 * process_alive to one pid. Matching inodes from list_tcp_sockets with those from
 * process_socket_inodes links local ports to processes.
 */
#include "common/process.hpp"

#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

extern char** environ;

namespace common {

namespace fs = std::filesystem;

namespace {

// Owns posix_spawn's attribute and file-action objects for one call.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// The posix_spawn calls return the error number instead of setting errno, so rc itself becomes the
// error code.
void check(int rc, const char* what) {
  if (rc != 0) throw std::system_error(rc, std::generic_category(), what);
}

std::string read_small_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The name lies between the first '(' and the last ')', because a command name may contain spaces
// and parentheses: for "42 (a) b) S 1 ..." the name is "a) b" and parsing resumes at " S".
std::optional<ProcessInfo> parse_stat(pid_t pid, const std::string& text) {
  auto open = text.find('(');
  auto close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  ProcessInfo info;
  info.pid = pid;
  info.name = text.substr(open + 1, close - open - 1);
  std::istringstream rest(text.substr(close + 1));
  // Fields after the name: state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt
  // utime stime cutime cstime priority nice threads itrealvalue starttime.
  std::string field;
  rest >> info.state >> info.ppid >> info.pgid >> info.sid;
  // Skips the 15 fields from tty to itrealvalue so the next read lands on starttime; a short line
  // ends the loop early and the start_ticks read then fails.
  for (int i = 0; i < 15 && rest >> field; ++i) {
  }
  unsigned long long start_ticks = 0;
  if (!(rest >> start_ticks)) return std::nullopt;
  // starttime counts clock ticks since boot: at 100 ticks per second, 12345 ticks give since_boot
  // 123.45.
  static const long ticks_per_second = sysconf(_SC_CLK_TCK);
  info.since_boot = static_cast<double>(start_ticks) / static_cast<double>(ticks_per_second);
  info.start_time = boot_time_seconds() + info.since_boot;
  return info;
}

// Only names made wholly of decimal digits with a positive value count, so entries such as "self"
// are skipped, and "12a" fails because ptr stops before end.
std::optional<pid_t> parse_pid(const char* name) {
  pid_t pid = 0;
  const char* end = name + std::strlen(name);
  auto [ptr, ec] = std::from_chars(name, end, pid);
  if (ec != std::errc() || ptr != end || pid <= 0) return std::nullopt;
  return pid;
}

const char* tcp_state_name(unsigned state) {
  switch (state) {
    case 0x01:
      return "ESTABLISHED";
    case 0x02:
      return "SYN_SENT";
    case 0x03:
      return "SYN_RECV";
    case 0x04:
      return "FIN_WAIT1";
    case 0x05:
      return "FIN_WAIT2";
    case 0x06:
      return "TIME_WAIT";
    case 0x07:
      return "CLOSE";
    case 0x08:
      return "CLOSE_WAIT";
    case 0x09:
      return "LAST_ACK";
    case 0x0A:
      return "LISTEN";
    case 0x0B:
      return "CLOSING";
    default:
      return "UNKNOWN";
  }
}

void read_tcp_table(const char* path, std::vector<TcpSocket>& out) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
    std::istringstream row(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
    std::uint64_t inode = 0;
    if (!(row >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
      continue;
    // The port is the hexadecimal text after the last colon, which also fits the long IPv6
    // address: "0100007F:1F90" gives 0x1F90 = 8080.
    auto colon = local.rfind(':');
    if (colon == std::string::npos) continue;
    TcpSocket socket;
    socket.local_port = static_cast<std::uint16_t>(std::stoul(local.substr(colon + 1), nullptr, 16));
    socket.state = tcp_state_name(static_cast<unsigned>(std::stoul(state, nullptr, 16)));
    socket.inode = inode;
    out.push_back(std::move(socket));
  }
}

}  // namespace

// Read once into a function-local static; the "btime" line of /proc/stat holds the value, every
// other line is skipped up to its newline, and 0.0 is returned when no such line exists.
double boot_time_seconds() {
  static const double boot = [] {
    std::ifstream in("/proc/stat");
    std::string key;
    while (in >> key) {
      if (key == "btime") {
        double value = 0;
        in >> value;
        return value;
      }
      in.ignore(1 << 16, '\n');
    }
    return 0.0;
  }();
  return boot;
}

pid_t spawn_process(const SpawnOptions& options) {
  SpawnSetup setup;
  // The empty mask clears signals the caller blocked, and SETSIGDEF resets the listed signals to
  // their default actions, so a SIGPIPE the caller ignores is not ignored in the child.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.new_session) flags |= POSIX_SPAWN_SETSID;
  check(posix_spawnattr_setflags(&setup.attr, flags), "posix_spawnattr_setflags");
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&defaults, sig);
  check(posix_spawnattr_setsigmask(&setup.attr, &empty), "posix_spawnattr_setsigmask");
  check(posix_spawnattr_setsigdefault(&setup.attr, &defaults), "posix_spawnattr_setsigdefault");

  // File actions run in order, so these dup2 steps precede closing descriptors 3 and up: a source
  // at 3 or above is copied onto 0..2 before it is closed. A source of -1 keeps the inherited
  // stream.
  const int streams[3] = {options.stdin_fd, options.stdout_fd, options.stderr_fd};
  for (int target = 0; target < 3; ++target) {
    if (streams[target] >= 0) {
      check(posix_spawn_file_actions_adddup2(&setup.actions, streams[target], target), "adddup2");
    }
  }
  // Keep the caller's pipes and sockets out of a long-lived child: a captured output pipe held
  // open by a background program would never reach end of file.
  check(posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3), "addclosefrom");
  // The chdir action runs in the child before exec, which is why a relative program path resolves
  // against workdir.
  if (options.workdir) {
    check(posix_spawn_file_actions_addchdir_np(&setup.actions, options.workdir->c_str()), "addchdir");
  }

  std::vector<std::string> storage;
  storage.reserve(options.args.size() + 1);
  storage.push_back(options.program);
  storage.insert(storage.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& arg : storage) argv.push_back(arg.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  int rc = posix_spawnp(&pid, options.program.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "exec " + options.program);
  return pid;
}

std::optional<ProcessInfo> read_process(pid_t pid) {
  std::string text = read_small_file(fs::path("/proc") / std::to_string(pid) / "stat");
  if (text.empty()) return std::nullopt;
  return parse_stat(pid, text);
}

std::vector<ProcessInfo> list_processes() {
  DIR* dir = opendir("/proc");
  if (!dir) throw std::system_error(errno, std::generic_category(), "open /proc");
  std::vector<ProcessInfo> out;
  while (dirent* entry = readdir(dir)) {
    auto pid = parse_pid(entry->d_name);
    if (!pid) continue;
    if (auto info = read_process(*pid)) out.push_back(std::move(*info));
  }
  closedir(dir);
  return out;
}

bool process_alive(pid_t pid) {
  auto info = read_process(pid);
  // 'Z' is a zombie and 'X' a dead process; both, like a missing one, count as not alive.
  return info && info->state != 'Z' && info->state != 'X';
}

std::optional<fs::path> process_executable(pid_t pid) {
  std::error_code ec;
  auto target = fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "exe", ec);
  if (ec) return std::nullopt;
  return target;
}

std::optional<fs::path> process_cwd(pid_t pid) {
  std::error_code ec;
  auto target = fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "cwd", ec);
  if (ec) return std::nullopt;
  return target;
}

// Arguments are separated by NUL bytes: "ls\0-l\0" gives {"ls", "-l"} with no empty element from
// the final NUL, while "a\0\0b" keeps the empty middle argument.
std::vector<std::string> process_cmdline(pid_t pid) {
  std::string text = read_small_file(fs::path("/proc") / std::to_string(pid) / "cmdline");
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::vector<TcpSocket> list_tcp_sockets() {
  std::vector<TcpSocket> out;
  read_tcp_table("/proc/net/tcp", out);
  read_tcp_table("/proc/net/tcp6", out);
  return out;
}

std::vector<std::uint64_t> process_socket_inodes(pid_t pid) {
  std::vector<std::uint64_t> out;
  std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = opendir(fd_dir.c_str());
  if (!dir) return out;
  char link[64];
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::string path = fd_dir + "/" + entry->d_name;
    ssize_t n = readlink(path.c_str(), link, sizeof link - 1);
    if (n <= 0) continue;
    std::string_view target(link, static_cast<std::size_t>(n));
    constexpr std::string_view prefix = "socket:[";
    // A socket descriptor's link reads "socket:[12345]"; pipes, files and other targets fail this
    // test, and the digits between the brackets become the inode.
    if (target.substr(0, prefix.size()) != prefix || target.back() != ']') continue;
    std::uint64_t inode = 0;
    auto digits = target.substr(prefix.size(), target.size() - prefix.size() - 1);
    if (std::from_chars(digits.data(), digits.data() + digits.size(), inode).ec == std::errc()) out.push_back(inode);
  }
  closedir(dir);
  return out;
}

}  // namespace common
