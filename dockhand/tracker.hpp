#pragma once
// Deciding whether a program runs (by its TCP port) and stopping the processes behind it,
// through its running file first and its port's owners second.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/process.hpp"
#include "dockhand/config.hpp"
#include "dockhand/error.hpp"

namespace dockhand {

// Waits and time-outs of the launcher and tracker; the defaults are the product's, tests shorten them.
struct Timing {
  std::chrono::milliseconds probe_timeout{50};
  std::chrono::milliseconds stop_grace{3000};  // SIGTERM to SIGKILL; enough for a server to flush and close
  std::chrono::milliseconds kill_poll{100};
  std::chrono::milliseconds port_release_poll{100};
  std::chrono::milliseconds stop_check_interval{250};
  std::chrono::milliseconds ready_timeout{180000};
  std::chrono::milliseconds ready_poll_fast{20};
  std::chrono::milliseconds ready_poll_slow{100};
};

// The system's process list, refreshed at most once per time-to-live across all threads.
class ProcessCache {
 public:
  using Lister = std::function<std::vector<common::ProcessInfo>()>;
  explicit ProcessCache(std::chrono::milliseconds ttl, Lister lister = common::list_processes);

  Result<std::vector<common::ProcessInfo>> GetProcesses();
  void Clear();

 private:
  std::shared_mutex mutex_;  // guards everything below
  std::vector<common::ProcessInfo> processes_;
  std::chrono::steady_clock::time_point lastUpdate_{};
  bool present_ = false;
  std::chrono::milliseconds ttl_;
  Lister lister_;
};

// The running file's content.
struct RunningInfo {
  pid_t pid = 0;
  std::string name;
  std::int64_t start_time = 0;
  std::string command;
};

std::string EncodeRunningInfo(const RunningInfo& info);
std::optional<RunningInfo> DecodeRunningInfo(std::string_view text);

// ".<name>.running" in the view's workdir, else the top-level workdir, else ".".
std::filesystem::path getRunningFilePath(const Program& program);

// True when the process looks like this program: same executable, a command-line word naming the
// command, or the program's working directory.
bool ProcessMatchesProgram(pid_t pid, const Program& program);

// True when the recorded process still runs and started when the running file says (within two
// seconds, since the file keeps whole seconds): the identifier has not gone to another process since.
bool RecordedProcessAlive(const RunningInfo& info);

// True when `process` is what the running file recorded, a member of the session or process group
// it leads, or (while the recorded process still runs) one of its descendants. `processes` is the
// list in which ancestors are looked up.
bool BelongsToRecordedProcess(const common::ProcessInfo& process, const RunningInfo& info,
                              const std::vector<common::ProcessInfo>& processes);

// Port probes and stopping; shares the process cache between parallel tasks.
class Tracker {
 public:
  // `cache` must outlive the tracker.
  Tracker(ProcessCache& cache, Timing timing = {});

  Result<bool> IsRunning(const Program& program);
  Result<bool> checkByPort(std::string_view port);

  Status StopProcess(const Program& program);
  Status stopByPIDFile(const Program& program);
  // Stops the port's listeners that are this program: by their identity, or because they belong to
  // `recorded`, what the running file named before the stop began. Others are left alone.
  Status stopByPort(const Program& program, std::string_view port,
                    const std::optional<RunningInfo>& recorded = std::nullopt);
  Status terminateProcess(pid_t pid);

  const Timing& timing() const { return timing_; }

 private:
  ProcessCache& processCache_;
  Timing timing_;
};

// Parses a decimal port as the tracker does; nullopt when it is not a whole number.
std::optional<long long> ParsePort(std::string_view text);

// Connects to 127.0.0.1:port within `timeout`; ports outside 1-65535 never answer.
bool ProbePort(long long port, std::chrono::milliseconds timeout);

// Processes (identifier above 1000) holding a listening TCP socket on `port`, in list order.
std::vector<common::ProcessInfo> FindPortListeners(const std::vector<common::ProcessInfo>& processes,
                                                   std::uint16_t port);

}  // namespace dockhand
