#pragma once
// POSIX process facilities: starting a child without a shell, and reading the process table,
// identities and TCP sockets through /proc.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace common {

// How to start a child process.
struct SpawnOptions {
  std::string program;            // a bare name is looked up on PATH; a relative path is taken from `workdir`
  std::vector<std::string> args;  // without argv[0]
  std::optional<std::filesystem::path> workdir;  // unset: the caller's current directory
  bool new_session = false;                      // leads its own session and process group, detached from the terminal
  // Descriptors for the child's standard streams; -1 inherits the caller's.
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
};

// Starts the child; every other descriptor is closed in it. Throws std::system_error carrying the
// errno of a failed fork, chdir or exec (the child reports exec failures back before the call returns).
pid_t spawn_process(const SpawnOptions& options);

// One row of the process table.
struct ProcessInfo {
  pid_t pid = 0;
  pid_t ppid = 0;
  pid_t pgid = 0;
  pid_t sid = 0;
  char state = '?';       // as in /proc/<pid>/stat; 'Z' is a zombie
  std::string name;       // the kernel's short command name
  double start_time = 0;  // seconds since 1970-01-01 UTC
  // Seconds from boot to its start. The kernel gives the boot time as the wall clock minus the
  // time since boot, so a step of the wall clock moves start_time; this never moves.
  double since_boot = 0;
};

// The wall-clock time of boot in seconds since 1970, as the kernel gave it at this process's first
// call (the kernel derives it from the wall clock, so another process may be given another).
double boot_time_seconds();

// Every process visible in /proc. Throws std::system_error when /proc cannot be listed.
std::vector<ProcessInfo> list_processes();

// One process, or nullopt when it does not exist (any more).
std::optional<ProcessInfo> read_process(pid_t pid);

// True when the process exists and is not a zombie.
bool process_alive(pid_t pid);

// The process's executable, working directory and arguments; empty when unreadable.
std::optional<std::filesystem::path> process_executable(pid_t pid);
std::optional<std::filesystem::path> process_cwd(pid_t pid);
std::vector<std::string> process_cmdline(pid_t pid);

// One TCP socket of the current network namespace (IPv4 and IPv6).
struct TcpSocket {
  std::uint16_t local_port = 0;
  std::string state;  // "LISTEN", "ESTABLISHED" or another state name
  std::uint64_t inode = 0;
};

std::vector<TcpSocket> list_tcp_sockets();

// Inodes of the sockets the process holds open; empty when its descriptors cannot be read.
std::vector<std::uint64_t> process_socket_inodes(pid_t pid);

}  // namespace common
