#pragma once
// The memory engine embedded in the server process over the memory workspace `~/.corvane/memory`.
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "src/memory/memory_runtime.hpp"

namespace mnemo {
class Application;
}

namespace corvane::memory {

struct MnemoSettings {
  std::filesystem::path workspace_dir;  // empty: ~/.corvane/memory
  int search_limit = 5;
  long long recall_max_chars = 12000;
  long long turn_max_chars = 24000;
  int dream_hour = 23;
  int dream_scan_days = 2;
  double dream_catchup_delay_seconds = 1.0;
};

// Builds (but does not start) the engine application for a workspace and model.
using MnemoAppFactory =
    std::function<std::unique_ptr<mnemo::Application>(const MnemoSettings& settings, const MemoryModelConfig& model)>;

// The default factory: the packaged configuration ("hybrid" when CORVANE_MEMORY_EMBEDDINGS is on,
// else "default" without embeddings) over the workspace, with logging off and the model as as_llm "default".
std::unique_ptr<mnemo::Application> build_mnemo_app(const MnemoSettings& settings, const MemoryModelConfig& model);

class MnemoMemoryRuntime final : public MemoryRuntime {
 public:
  // With the default factory (build_mnemo_app).
  explicit MnemoMemoryRuntime(MnemoSettings settings = {});
  MnemoMemoryRuntime(MnemoSettings settings, MnemoAppFactory factory);
  ~MnemoMemoryRuntime() override;
  MnemoMemoryRuntime(const MnemoMemoryRuntime&) = delete;
  MnemoMemoryRuntime& operator=(const MnemoMemoryRuntime&) = delete;

  void start(const MemoryModelConfig& model) override;
  bool ready() const override;
  std::string recall(const std::string& query) override;
  // Memory writes and the dream catch-up are not in this build: they log that once and do nothing.
  void remember(const std::string& session_id, const std::string& user_input, const std::string& response,
                const MemoryModelConfig& model, const std::atomic<bool>& cancelled) override;
  void dream_catch_up(const std::atomic<bool>& cancelled) override;
  void close() override;

  const MnemoSettings& settings() const { return settings_; }

 private:
  void note_writes_missing();

  MnemoSettings settings_;
  MnemoAppFactory factory_;
  std::mutex start_mutex_;               // serialises start and close
  mutable std::shared_mutex app_mutex_;  // recalls share it; close takes it alone, so no recall runs on a closed engine
  std::unique_ptr<mnemo::Application> app_;
  std::unique_ptr<MemoryModelConfig> active_model_;
  std::atomic<bool> writes_noted_{false};
};

// `text` clipped to `limit` characters with the marker "\n...[truncated for Mnemo]...\n" between head
// and tail; a limit of 0 or less, or a text within it, leaves it unchanged.
std::string clip_text(std::string_view text, long long limit);

}  // namespace corvane::memory
