#pragma once
// Chat worker processes: started from one long-lived thread with a parent-death signal, each the
// leader of its own session, and killed together with every process group of that session.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace common {
class Logger;
}

namespace corvane::api {

// The session store's logger ("api.session_store"), shared by the store's source files.
const common::Logger& store_log();

// How to start one worker.
struct WorkerCommand {
  std::filesystem::path program;
  std::vector<std::string> args;  // without argv[0]
  std::vector<std::string> env;   // "NAME=value"; empty: the caller's environment
  std::filesystem::path workdir;
};

// The environment a worker gets: `command.env`, or this process's when empty, with KESTREL_CHAT_WORKER=1
// and the configured LM Studio's `bin` first on PATH when that installation is there.
std::vector<std::string> worker_environment(const WorkerCommand& command);

// A started worker: its pid stays ours (unreaped) until wait() reaps it, so it is never a recycled pid.
class WorkerProcess {
 public:
  WorkerProcess(pid_t pid, int input_fd, int output_fd) : pid_(pid), input_fd_(input_fd), output_fd_(output_fd) {}
  ~WorkerProcess();
  WorkerProcess(const WorkerProcess&) = delete;
  WorkerProcess& operator=(const WorkerProcess&) = delete;

  pid_t pid() const { return pid_; }
  int output_fd() const { return output_fd_; }  // protocol lines; owned by this object
  // Writes everything and closes the input; false when the worker is gone.
  bool write_input(const std::string& data);
  // Kills every process group whose session is the worker's, until none is left; nothing once reaped.
  void kill_tree();
  // Kills the worker process alone.
  void kill_self();
  // Waits until the worker has exited but leaves it unreaped, so its pid still names its session.
  void wait_exited();
  // True once the worker has exited (reaped or not); never blocks.
  bool has_exited() const;
  // Waits for the worker to exit and reaps it; false when `timeout` passed first. Returns the wait status.
  bool wait(std::optional<std::chrono::milliseconds> timeout = std::nullopt);
  std::optional<int> exit_status() const;

 private:
  void reap_locked();

  pid_t pid_;
  int input_fd_;
  int output_fd_;
  mutable std::mutex mutex_;
  bool reaped_ = false;
  int status_ = 0;
};

// Runs every spawn on one thread that lives as long as the store, because a parent-death signal
// fires when the thread that forked the child ends, not the process.
class WorkerSpawner {
 public:
  WorkerSpawner();
  ~WorkerSpawner();
  WorkerSpawner(const WorkerSpawner&) = delete;
  WorkerSpawner& operator=(const WorkerSpawner&) = delete;

  // Throws std::system_error when the worker cannot be started.
  std::shared_ptr<WorkerProcess> spawn(const WorkerCommand& command);

 private:
  void loop();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::thread thread_;
};

// Pids of the processes whose session id is `sid`, read from /proc.
std::vector<pid_t> session_members(pid_t sid);

// A process named by pid and start time, so a recycled pid is never mistaken for it.
struct ProcessIdentity {
  pid_t pid = 0;
  // Seconds from boot, as the process table gives it: the next server compares it with what it
  // reads, and a wall clock that was set in between must not make the same process another.
  double since_boot = 0;
};

// This process, or `pid` while it exists; nullopt when it is gone.
ProcessIdentity this_process();
std::optional<ProcessIdentity> identify_process(pid_t pid);
// True when `who` still runs (not a zombie) with the same start time.
bool still_running(const ProcessIdentity& who);

// What sits beside a staging directory while its run lives: the server that owns it and, once
// started, its worker. A server killed outright leaves it behind for the next start to act on.
struct RunRecord {
  ProcessIdentity server;
  std::optional<ProcessIdentity> worker;
};

std::filesystem::path run_record_path(const std::filesystem::path& stage_dir);
void write_run_record(const std::filesystem::path& stage_dir, const RunRecord& record);
// nullopt when the record is missing, not a small regular file, or unreadable.
std::optional<RunRecord> read_run_record(const std::filesystem::path& record_path);

// Kills every process group of the session that `leader` led, when the session is still that one:
// a live process with the leader's pid but another start time means the pid was reused, and while
// any member lives the kernel keeps the pid from being reused. Returns how many groups it killed.
std::size_t kill_orphaned_session(const ProcessIdentity& leader);

}  // namespace corvane::api
