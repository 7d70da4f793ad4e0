#pragma once
// Shared by the context's translation units only; not part of its interface.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/logger.hpp"
#include "src/context.hpp"

namespace corvane {

// What the projection needs to know of an event, worked out once when it is added. The pointers
// refer to values nested in the event: those live on the heap and survive the growth of the event
// list, and events are never changed in place (replace() rebuilds this).
struct EventInfo {
  enum class Kind : unsigned char { Other, Message, Thinking, ToolResult };
  Kind kind = Kind::Other;
  bool hidden = false;       // covered by a view-compacting operation
  bool plain_result = true;  // a tool result without sub-agent or artifact block
  const std::string* id = nullptr;
  const std::string* role = nullptr;
  const std::string* content = nullptr;
  const std::string* tool_call_id = nullptr;
  const nlohmann::ordered_json* tool_calls = nullptr;  // a non-empty list, else null
  const nlohmann::ordered_json* reasoning = nullptr;
  std::size_t content_tokens = 0;
  std::size_t tool_calls_tokens = 0;
  std::size_t reasoning_tokens = 0;
  // At least what the event adds to the projection's estimate in any form it can be shown in.
  std::size_t bound_tokens = 0;

  // How the projection last showed the event. An event never changes, so what it rendered to in a
  // form stays right until the form changes (a compaction hides its calls' results, say) or the
  // logs are replaced, which rebuilds the info: a long transcript is not rendered and written out
  // again for every model call.
  enum class Form : unsigned char { None, AsIs, KeptCalls, HistoricalNote, ToolMessage, PreservedResult };
  mutable Form rendered_form = Form::None;  // `rendered` holds the text of this form
  mutable std::string rendered;             // shown text for the forms that are not the content itself
  mutable std::size_t rendered_tokens = 0;
  mutable Form wire_form = Form::None;  // `wire` holds the message of this form
  mutable std::string wire;             // the chat message as one-line JSON
};

struct ContextManager::State {
  std::int64_t max_tokens = DEFAULT_CONTEXT_TOKENS;
  std::optional<std::filesystem::path> dir;
  // A staged run's events point at the canonical session's artifacts and sub-agent directories.
  std::optional<std::filesystem::path> source_dir;
  ContextRecords events;
  ContextRecords operations;
  // Position of each event id in `events`, kept with it.
  std::unordered_map<std::string, std::size_t> event_index;
  // Event ids left out of the projection by a view-compacting operation.
  std::unordered_set<std::string> covered;
  // Parallel to `events`.
  std::vector<EventInfo> info;
  // The sum of bound_tokens over the events in view, kept as events are added and hidden, so the
  // usual round far from any compaction threshold needs no pass over the whole transcript.
  std::size_t view_bound = 0;
  // Estimate of each operation's rendering, filled in as needed (operations never change what
  // they render).
  mutable std::vector<std::size_t> operation_tokens;

  std::filesystem::path transcript_path() const { return *dir / "transcript.jsonl"; }
  std::filesystem::path operations_path() const { return *dir / "operations.jsonl"; }
  std::filesystem::path tool_artifact_dir() const { return *dir / "artifacts" / "tool-results"; }
  // The directories whose files recall may read: this context's and, for a staged run, its source's.
  std::vector<std::filesystem::path> read_roots() const {
    std::vector<std::filesystem::path> roots;
    if (dir) roots.push_back(*dir);
    if (source_dir) roots.push_back(*source_dir);
    return roots;
  }

  // At least the projection's estimate with `system` (context_detail::estimate_projection).
  std::size_t estimate_bound(const std::optional<std::string>& system) const;
  void rebuild_indexes();
  void note_operation(const ContextRecord& operation);
  void add_event(ContextRecord event);
  void add_operation(ContextRecord operation);
};

namespace context_detail {

common::Logger& logger();

// The string field `key` of `record`, or empty when absent or not text.
const std::string& text_field(const ContextRecord& record, std::string_view key);
bool has_field(const ContextRecord& record, std::string_view key);
bool is_view_compacting(std::string_view kind);

std::string new_event_id();
std::string new_operation_id();

// Runs of white space made one blank, trimmed.
std::string one_line(std::string_view text);

// "(none)", the id, or "first..last".
std::string source_reference(const nlohmann::ordered_json& covers);

// One message of the projection; content is owned or borrowed from an event.
struct ProjectedMessage {
  std::string_view role;
  std::string owned;
  const std::string* borrowed = nullptr;
  const ContextRecord* tool_calls = nullptr;
  const ContextRecord* reasoning = nullptr;
  const std::string* tool_call_id = nullptr;
  std::optional<std::size_t> tokens;  // known when the message is an event shown as it is
  // The event the message shows and in which form, so its written form can be kept with it.
  const EventInfo* source = nullptr;
  EventInfo::Form form = EventInfo::Form::None;

  std::string_view content() const { return borrowed ? std::string_view(*borrowed) : std::string_view(owned); }
};

// Set on a summary node whose summary took in every operation before it: those leave the view.
inline constexpr std::string_view RETIRES_EARLIER_OPERATIONS = "retires_earlier_operations";

// Index of the first operation the projection renders: the latest node that retires the ones
// before it, else 0. Retired operations still hide the events they cover.
std::size_t first_operation_in_view(const ContextManager::State& state);

// The projection; operations are ignored when `with_operations` is false.
std::vector<ProjectedMessage> project(const ContextManager::State& state, const std::optional<std::string>& system,
                                      bool with_operations);
std::size_t estimate_projection(const std::vector<ProjectedMessage>& messages);
nlohmann::json to_chat_messages(const std::vector<ProjectedMessage>& messages);
// The text of to_chat_messages(messages) as one-line JSON, from the events' kept renderings.
std::string to_chat_messages_text(const std::vector<ProjectedMessage>& messages);

std::string render_operation(const ContextRecord& operation);
std::string render_tool_result_content(const ContextRecord& event);
std::string render_historical_note(const ContextRecord& event);
std::string tool_preview(std::string_view text);
// The message put between two assistant messages that meet in the projection.
extern const std::string_view BOUNDARY_TEXT;

// The key-information extract, or "(no extractable context)".
std::string key_information_extract(const std::vector<const ContextRecord*>& events);
std::string rough_extract(const std::vector<const ContextRecord*>& events);
std::string flatten_events(const std::vector<const ContextRecord*>& events);
std::string summarize_events(const std::vector<const ContextRecord*>& events, SummaryModel* model);

// A torn last line found while loading: where the complete lines end.
struct LogRead {
  ContextRecords records;
  std::optional<std::size_t> torn_at;
};
LogRead read_log(const std::filesystem::path& path);

}  // namespace context_detail
}  // namespace corvane
