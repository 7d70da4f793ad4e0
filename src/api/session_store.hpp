#pragma once
// The server's table of live sessions: run locks, chat workers in staging copies, committing or
// aborting their turns, hard aborts that kill a worker's whole process tree, and display history.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "src/agent/agent.hpp"
#include "src/api/session_store_process.hpp"
#include "src/api/session_store_warm.hpp"
#include "src/context.hpp"
#include "src/memory/memory_runtime.hpp"
#include "src/session.hpp"

namespace corvane::api {

inline constexpr std::int64_t STORE_CONTEXT_TOKENS = 131072;

struct MemoryTask;  // one background memory write

// The memory port lives with the memory bridge, the lower layer.
using memory::MemoryModelConfig;
using memory::MemoryRuntime;
using memory::NullMemoryRuntime;

// What the store needs to know at start-up; clocks and waits are parameters so tests stay fast.
struct StoreSettings {
  std::filesystem::path worker_program;                 // the `corvane` executable
  std::vector<std::string> worker_args{"chat-worker"};  // without argv[0]
  std::vector<std::string> worker_env;                  // "NAME=value"; empty: the server's environment
  // Keep one worker started ahead (worker_args plus "--warm"), so a chat does not wait for a process start.
  bool warm_worker = false;
  std::string model;
  std::optional<std::string> base_url;
  double temperature = 0.0;
  std::int64_t max_tokens = 65536;
  std::filesystem::path temp_root = std::filesystem::temp_directory_path();
  std::chrono::milliseconds abort_grace{1000};   // how long a hard abort waits before killing the worker itself
  std::chrono::milliseconds memory_drain{5000};  // how long shut-down lets memory writes finish before cancelling
  // Live sessions beyond this many, or idle longer than `idle_timeout`, are dropped from memory
  // (never while they run); their files stay and the next request restores them.
  std::size_t max_live_sessions = 256;
  std::chrono::milliseconds idle_timeout{std::chrono::minutes(30)};
  // Leftovers a start-up clean-up may not attribute to a dead server are removed only once they
  // are this old: another server process may be creating them right now.
  std::chrono::milliseconds leftover_grace{std::chrono::minutes(1)};
};

// The running chat of one session.
struct ActiveChatRun {
  std::string run_id;
  std::shared_ptr<WorkerProcess> process;
  std::filesystem::path stage_dir;
  std::atomic<bool> abort_requested{false};
};

// One live session; `mutex` guards every field while the store or a route touches it.
struct SessionEntry {
  std::string session_id;
  std::string model;
  std::filesystem::path workspace;
  std::unique_ptr<Agent> agent;  // holds the canonical context and the model client; never runs turns here
  std::shared_ptr<ActiveChatRun> active_run;
  std::vector<nlohmann::ordered_json> chat_history;
  std::chrono::steady_clock::time_point last_used = std::chrono::steady_clock::now();  // under the map mutex
  std::mutex mutex;

  ContextManager& context() { return agent->context(); }
};

// Held for the whole of one chat run; releases the session's run lock when destroyed.
class RunGuard {
 public:
  explicit RunGuard(std::shared_ptr<std::mutex> lock) : lock_(std::move(lock)) {}
  ~RunGuard() {
    if (lock_) lock_->unlock();
  }
  RunGuard(RunGuard&& other) noexcept : lock_(std::move(other.lock_)) {}
  RunGuard& operator=(RunGuard&& other) noexcept {
    if (this != &other) {
      if (lock_) lock_->unlock();
      lock_ = std::move(other.lock_);
    }
    return *this;
  }
  RunGuard(const RunGuard&) = delete;
  RunGuard& operator=(const RunGuard&) = delete;

 private:
  std::shared_ptr<std::mutex> lock_;
};

// The model settings one run uses.
struct RunModelSettings {
  std::string access_token;
  std::string model;
  std::optional<std::string> base_url;
  std::vector<std::pair<std::string, std::string>> extra_headers;
  std::optional<double> temperature;
  std::optional<std::int64_t> max_tokens;
  std::shared_ptr<const nlohmann::json> extra_params;  // an object, or null for none
};

// The session store: one per server process.
class SessionStore {
 public:
  SessionStore(StoreSettings settings, std::unique_ptr<MemoryRuntime> memory = std::make_unique<NullMemoryRuntime>());
  ~SessionStore();
  SessionStore(const SessionStore&) = delete;
  SessionStore& operator=(const SessionStore&) = delete;

  // The id in use and its entry: new, from the map, or restored from disk; an unknown id gets a new one.
  std::pair<std::string, std::shared_ptr<SessionEntry>> get_or_create(const std::optional<std::string>& session_id,
                                                                      const std::string& access_token);
  void refresh_access_token(SessionEntry& entry, const std::string& token);

  // The session's run lock, or absent when a run holds it ("session_busy"). Eviction keeps the lock,
  // so take it before get_or_create: a run of an evicted session then still refuses a second copy.
  std::optional<RunGuard> try_lock_run(const std::string& session_id);

  // Appends the time-stamped input to the canonical context as a user message and saves it.
  void begin_run(const std::string& session_id, const std::string& user_input);
  void begin_run(SessionEntry& entry, const std::string& user_input);
  // Stages a copy of the session and starts the worker on it; the run is the entry's active run.
  std::shared_ptr<ActiveChatRun> start_worker(const std::shared_ptr<SessionEntry>& entry, const std::string& run_id,
                                              const RunModelSettings& model, const std::string& user_input,
                                              const std::string& recalled_memory, const std::string& skills_summary);
  // Both act on `entry` even when it was evicted meanwhile, so a finished run always reaches disk.
  void commit_staged_run(SessionEntry& entry, const std::filesystem::path& stage_dir);
  void commit_aborted_run(SessionEntry& entry);
  // Clears the entry's active run (when it is still `run`) and removes its staging directory.
  void finish_run(SessionEntry& entry, const std::shared_ptr<ActiveChatRun>& run);

  // Absent for a session not in the map; false when nothing runs; true after killing the worker.
  std::optional<bool> request_abort(const std::string& session_id);
  // Marks the run aborted and kills the worker's whole process tree; returns once it is reaped.
  void hard_abort(const std::string& session_id, ActiveChatRun& run);
  void shutdown_active_runs();
  // At start-up, before any run: kills what runs of a dead server left alive, and removes their
  // staging directories and the temporary files that interrupted writes left in session folders.
  void recover_leftovers();

  void persist(SessionEntry& entry);
  void append_history_events(const std::string& session_id, nlohmann::ordered_json events);
  std::optional<nlohmann::ordered_json> load_history(const std::string& session_id);
  std::vector<SessionListItem> list_sessions() const;
  std::optional<nlohmann::ordered_json> load_session_detail(const std::string& session_id);
  bool has_session(const std::string& session_id);
  bool evict(const std::string& session_id);

  // Starts the memory runtime; a failure is logged with its cause and the server runs without memory.
  void start_memory(const MemoryModelConfig& model);
  std::string recall_memory(const std::string& query);
  void schedule_memory_write(const std::string& session_id, const std::string& user_input, const std::string& response,
                             MemoryModelConfig model = {});
  void shutdown_memory();

  const StoreSettings& settings() const { return settings_; }

 private:
  std::shared_ptr<SessionEntry> find(const std::string& session_id);
  std::unique_ptr<Agent> make_agent(const std::string& session_id, const std::string& model,
                                    const std::filesystem::path& workspace, const std::string& access_token) const;
  std::shared_ptr<SessionEntry> create_entry(const std::string& session_id, const std::string& access_token);
  std::shared_ptr<SessionEntry> restore_entry(const std::string& session_id, const std::string& access_token);
  // Drops idle entries that do not run, keeping `keep`; the caller holds map_mutex_.
  void evict_idle_locked(const std::string& keep);
  // persist() for an entry whose context has already written its logs to the session directory.
  void persist_logged(SessionEntry& entry);

  StoreSettings settings_;
  std::unique_ptr<MemoryRuntime> memory_;
  WorkerSpawner spawner_;
  std::unique_ptr<WarmWorkerPool> warm_;  // after spawner_: it spawns through it
  std::mutex map_mutex_;                  // owns entries_, run_locks_ and every entry's last_used
  std::map<std::string, std::shared_ptr<SessionEntry>> entries_;
  // Kept while a run holds it, even after eviction, so an evicted running session stays busy.
  std::map<std::string, std::shared_ptr<std::mutex>> run_locks_;
  std::mutex tasks_mutex_;
  std::vector<std::shared_ptr<MemoryTask>> memory_tasks_;
  bool memory_closed_ = false;
};

// `~/.corvane/workspace/<id>`, where the session's agent works (not created here); throws
// InvalidSessionId for an unsafe id.
std::filesystem::path session_workspace(const std::string& session_id);

// Replaces the staging path by the canonical one in every text of `value`, also in its JSON-escaped form.
nlohmann::ordered_json rewrite_stage_paths(const nlohmann::ordered_json& value, const std::string& stage,
                                           const std::string& canonical);

}  // namespace corvane::api
