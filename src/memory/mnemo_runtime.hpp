#pragma once
// The memory engine embedded in the server process over the memory workspace `~/.corvane/memory`.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>

#include "mnemo/schema/records.hpp"
#include "src/memory/memory_runtime.hpp"

namespace mnemo {
class Application;
class ChatModel;
}  // namespace mnemo

namespace corvane::memory {

struct MnemoSettings {
  std::filesystem::path workspace_dir;  // empty: ~/.corvane/memory
  int search_limit = 5;
  long long recall_max_chars = 12000;
  long long turn_max_chars = 24000;
  int dream_hour = 23;
  int dream_scan_days = 2;
  double dream_catchup_delay_seconds = 1.0;
  // After a failed or rejected catch-up the next one waits this long, doubling per consecutive
  // failure up to the maximum; a success resets it.
  std::chrono::seconds dream_backoff_initial{15 * 60};
  std::chrono::seconds dream_backoff_max{6 * 60 * 60};
  // The clock of the dream's target date and back-off (empty: the system clock).
  std::function<std::chrono::system_clock::time_point()> clock;
};

// Builds (but does not start) the engine application for a workspace and model.
using MnemoAppFactory =
    std::function<std::unique_ptr<mnemo::Application>(const MnemoSettings& settings, const MemoryModelConfig& model)>;
// Builds the chat model a model switch installs as the engine's as_llm "default".
using MemoryChatModelFactory = std::function<std::shared_ptr<mnemo::ChatModel>(const MemoryModelConfig& model)>;

// The default factory: the packaged configuration ("hybrid" when CORVANE_MEMORY_EMBEDDINGS is on,
// else "default" without embeddings) over the workspace, with logging off and the model as as_llm "default".
std::unique_ptr<mnemo::Application> build_mnemo_app(const MnemoSettings& settings, const MemoryModelConfig& model);
// The default chat-model factory: corvane's model client with the request headers, thinking off.
std::shared_ptr<mnemo::ChatModel> build_memory_chat_model(const MemoryModelConfig& model);

// The engine session id of a chat session: the canonical lower-case form of an id that reads as a
// UUID, else the version-5 UUID of "corvane:" + id in the URL namespace.
std::string engine_session_id(std::string_view session_id);
// The day the dream consolidates at `now`: the Asia/Shanghai date, or the day before when the
// local hour is earlier than `dream_hour`.
std::string dream_target_date(std::chrono::system_clock::time_point now, int dream_hour);
// Whether `daily/<date>.md` is a file or `daily/<date>/` holds a ".md" file, for any of the
// max(1, scan_days) days ending at `date`; false for a date that does not read.
bool has_daily_memory(const std::filesystem::path& workspace, const std::string& date, int scan_days);

class MnemoMemoryRuntime final : public MemoryRuntime {
 public:
  // With the default factories (build_mnemo_app, build_memory_chat_model).
  explicit MnemoMemoryRuntime(MnemoSettings settings = {});
  MnemoMemoryRuntime(MnemoSettings settings, MnemoAppFactory factory, MemoryChatModelFactory model_factory = {});
  ~MnemoMemoryRuntime() override;
  MnemoMemoryRuntime(const MnemoMemoryRuntime&) = delete;
  MnemoMemoryRuntime& operator=(const MnemoMemoryRuntime&) = delete;

  void start(const MemoryModelConfig& model) override;
  bool ready() const override;
  std::string recall(const std::string& query) override;
  bool remember(const std::string& session_id, const std::string& user_input, const std::string& response,
                const MemoryModelConfig& model, const std::atomic<bool>& cancelled) override;
  // Only in the process holding the workspace lock; at most one per process unless it failed, and
  // after a failure not before the back-off has passed.
  bool schedule_dream_catchup(const MemoryModelConfig& model) override;
  void close() override;

  const MnemoSettings& settings() const { return settings_; }
  // Waits until no catch-up task runs (tests).
  void wait_for_dream();

 private:
  std::chrono::system_clock::time_point now() const;
  // Runs the engine job under the evolution lock after switching to `model`; throws what the job
  // throws. The caller holds app_mutex_ shared and has checked app_.
  mnemo::Response run_with_model(const MemoryModelConfig& model, const std::string& job,
                                 const mnemo::JsonValue& arguments);
  void switch_model_locked(const MemoryModelConfig& model);
  void run_catchup(std::stop_token stop, MemoryModelConfig model, std::string date);
  void record_dream_failure();

  MnemoSettings settings_;
  MnemoAppFactory factory_;
  MemoryChatModelFactory model_factory_;
  std::mutex start_mutex_;               // serialises start and close
  mutable std::shared_mutex app_mutex_;  // jobs share it; close takes it alone, so nothing runs on a closed engine
  std::unique_ptr<mnemo::Application> app_;
  std::unique_ptr<MemoryModelConfig> active_model_;  // guarded by the engine's evolution lock

  std::mutex dream_mutex_;  // guards the fields below
  std::condition_variable dream_done_;
  std::jthread dream_thread_;
  bool dream_running_ = false;
  bool dream_started_ = false;  // a catch-up was started in this process and has not failed
  int dream_failures_ = 0;
  std::chrono::system_clock::time_point dream_not_before_{};
  bool lock_skip_logged_ = false;
};

// `text` clipped to `limit` characters with the marker "\n...[truncated for Mnemo]...\n" between head
// and tail; a limit of 0 or less, or a text within it, leaves it unchanged.
std::string clip_text(std::string_view text, long long limit);

}  // namespace corvane::memory
