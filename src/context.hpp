#pragma once
// The conversation context: an append-only transcript, a log of compaction operations over it,
// externalised tool results, and the projection that the model sees.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace corvane {

// A transcript event or a context operation: a JSON object whose fields keep their documented order.
using ContextRecord = nlohmann::ordered_json;
using ContextRecords = std::vector<ContextRecord>;

inline constexpr std::size_t TOOL_ARTIFACT_LIMIT = 6000;
inline constexpr std::size_t TOOL_PREVIEW_HEAD = 2400;
inline constexpr std::size_t TOOL_PREVIEW_TAIL = 1200;
inline constexpr std::size_t MICROCOMPACT_PREVIEW = 900;
inline constexpr std::size_t SNIP_EXTRACT_CHARS = 1400;
inline constexpr std::size_t SUMMARY_RENDER_CHARS = 8000;
inline constexpr std::int64_t DEFAULT_CONTEXT_TOKENS = 128000;

// What compaction needs of a model: one completion without tools or streaming callbacks.
class SummaryModel {
 public:
  virtual ~SummaryModel() = default;
  virtual std::string complete(const nlohmann::json& messages) = 0;
};

// A line log of a context directory that cannot be read (a malformed line before the last one).
class ContextLoadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Token counts above which each compaction stage runs.
struct CompactionThresholds {
  std::int64_t microcompact;
  std::int64_t snip;
  std::int64_t collapse;
  std::int64_t hard;
};

// One agent's conversation. Used by one thread; separate processes must not share a directory.
// Without a directory everything stays in memory and nothing is externalised.
class ContextManager {
 public:
  // Creates `session_dir` when given and loads its logs (throws ContextLoadError on a malformed line).
  explicit ContextManager(std::int64_t max_tokens = DEFAULT_CONTEXT_TOKENS,
                          std::optional<std::filesystem::path> session_dir = std::nullopt);
  ~ContextManager();
  ContextManager(ContextManager&&) noexcept;
  ContextManager& operator=(ContextManager&&) noexcept;
  ContextManager(const ContextManager&) = delete;
  ContextManager& operator=(const ContextManager&) = delete;

  ContextRecord append_message(const std::string& role, const std::string& content);
  // `tool_calls` is kept only when it is a non-empty list.
  ContextRecord append_message(const std::string& role, const std::string& content,
                               const nlohmann::ordered_json& tool_calls,
                               const std::optional<std::string>& reasoning_content = std::nullopt);
  // Nothing is appended for empty text (the answer is then nullopt).
  std::optional<ContextRecord> append_thinking(const std::string& content);
  // `metadata` is recorded only when it is a non-empty object.
  ContextRecord append_tool_result(const std::string& tool_call_id, const std::string& content,
                                   const std::string& tool_name,
                                   const std::optional<std::string>& full_content = std::nullopt);
  ContextRecord append_tool_result(const std::string& tool_call_id, const std::string& content,
                                   const std::string& tool_name, const std::optional<std::string>& full_content,
                                   const nlohmann::ordered_json& metadata);

  // The projection with the system prompt first (an array of chat messages).
  nlohmann::json model_messages(const std::optional<std::string>& system = std::nullopt) const;
  // model_messages(system) written as one-line JSON (byte for byte its dump), without the tree;
  // events keep their written form between calls.
  std::string model_messages_text(const std::optional<std::string>& system = std::nullopt) const;
  // The projection of every event, ignoring operations, without a system prompt.
  nlohmann::json raw_messages() const;
  // estimate_tokens(model_messages(system)) without building the JSON.
  std::size_t projected_tokens(const std::optional<std::string>& system = std::nullopt) const;
  // Never below projected_tokens(system), and kept as the logs change rather than counted: what
  // compaction reads first to tell that no stage is due.
  std::size_t projected_tokens_bound(const std::optional<std::string>& system = std::nullopt) const;

  ContextRecords events() const;
  // The transcript without a copy; valid until the next change of the context.
  const ContextRecords& event_log() const;
  std::size_t event_count() const;
  ContextRecords operation_items() const;
  ContextRecords resolve_transcript_events(const std::vector<std::string>& ids) const;
  ContextRecords resolve_operation_sources(const std::string& operation_id) const;
  std::optional<std::string> resolve_artifact(const std::string& ref) const;
  std::optional<nlohmann::ordered_json> resolve_agent_context(const std::string& ref) const;

  void replace(ContextRecords events, ContextRecords operations);
  void reset();

  // Runs the compaction stages; true when any stage added an operation. `model` may be null; a
  // model that throws is replaced by the key-information extract, except for ChatAborted, which
  // passes to the caller with no operation of the unfinished stage recorded.
  bool maybe_compress(SummaryModel* model, const std::optional<std::string>& system = std::nullopt);

  std::int64_t max_tokens() const;
  CompactionThresholds thresholds() const;
  const std::optional<std::filesystem::path>& session_dir() const;
  // For a run staged from a session: that session's canonical directory. Artifacts and sub-agent
  // contexts are read only inside the context's own directory and this one.
  void set_source_dir(std::optional<std::filesystem::path> source_dir);

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// Reads a context line log: blank lines skipped, a torn last line skipped with a warning, a missing
// file empty. Throws ContextLoadError naming the file and line for a malformed line elsewhere.
ContextRecords read_context_log(const std::filesystem::path& path);

// Rewrites a context line log whole (one object per line, non-ASCII as is).
void write_context_log(const std::filesystem::path& path, const ContextRecords& records);

}  // namespace corvane
