/*
 * Keeps a conversation's context as two JSON-lines logs, events and operations, held in memory
 * and, when a session directory is given, appended to disk line by line. ContextManager owns a
 * State: the constructor reads both logs, sets aside a torn last line and rebuilds the indexes;
 * each append writes its line under a per-path lock before it updates the in-memory vectors and
 * indexes incrementally; replace rewrites both files atomically and rebuilds everything. The
 * indexes map event ids to positions and keep a per-event token bound, and operations of a
 * view-compacting kind hide the events they cover and take their bound out of the running total.
 * Oversized tool results are saved as artifact files with a preview kept inline, and lookups of
 * artifacts and sub-agent contexts only read files whose canonical paths lie inside the state's
 * read roots.
 */
#include "src/context.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "common/file_lock.hpp"
#include "common/files.hpp"
#include "common/hash.hpp"
#include "common/ids.hpp"
#include "common/json_util.hpp"
#include "common/strings.hpp"
#include "common/time_format.hpp"
#include "common/utf8.hpp"
#include "src/context_internal.hpp"
#include "src/logging.hpp"
#include "src/session.hpp"
#include "src/token_estimate.hpp"

namespace corvane {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace context_detail {

// A function-local static, so the logger is created once, on first use.
common::Logger& logger() {
  static common::Logger log = get_logger("context");
  return log;
}

// Returns a reference, never a copy: non-objects, missing keys and non-string values all yield the
// one static empty string, so the result can be compared or kept as a pointer without a null
// check.
const std::string& text_field(const ContextRecord& record, std::string_view key) {
  static const std::string empty;
  if (!record.is_object()) return empty;
  auto it = record.find(key);
  if (it == record.end() || !it->is_string()) return empty;
  return it->get_ref<const std::string&>();
}

bool has_field(const ContextRecord& record, std::string_view key) {
  return record.is_object() && record.find(key) != record.end();
}

// Only these four operation kinds hide the events they cover; any other kind, tool_artifact
// included, leaves the view unchanged.
bool is_view_compacting(std::string_view kind) {
  return kind == "snip_span" || kind == "summary_node" || kind == "collapse_phase" || kind == "tool_microcompact";
}

std::string new_event_id() {
  return "evt_" + common::random_hex(16);
}
std::string new_operation_id() {
  return "op_" + common::random_hex(16);
}

// The file is read under its path lock and parsed after the lock is released. Blank lines are
// skipped but still counted, so the reported line numbers match the file. A line that is not a
// JSON object is tolerated only when it is the final line and has no newline, the trace of an
// interrupted append; its start offset is returned in torn_at. Anywhere else it throws
// ContextLoadError. A missing file yields an empty result.
LogRead read_log(const fs::path& path) {
  std::optional<std::string> content;
  {
    std::lock_guard lock(common::path_lock(path));
    content = common::read_file_if_exists(path);
  }
  LogRead out;
  if (!content) return out;
  const std::string_view text = *content;
  std::size_t start = 0;
  for (std::size_t number = 1; start < text.size(); ++number) {
    // find returns npos when no newline follows, and min turns that into the end of the text, so
    // the last line needs no terminator.
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const std::string_view line = text.substr(start, end - start);
    // For a file "{...}\n{\"id\"" the second line reaches the end without a newline and does not
    // parse, so it is skipped with a warning and torn_at is set to its start offset, 6.
    const bool last_without_newline = end == text.size();
    if (!common::trim(line).empty()) {
      ordered_json record = common::parse_ordered_json_or_discarded(line);
      if (record.is_object()) {
        out.records.push_back(std::move(record));
      } else if (last_without_newline) {
        logger().warning("skipping torn last line of context log — path={} line={}", path.string(), number);
        out.torn_at = start;
      } else {
        throw ContextLoadError(fmt::format("malformed line {} in {}", number, path.string()));
      }
    }
    // When `end` is the end of the text, `start` moves one past the size and the loop ends.
    start = end + 1;
  }
  return out;
}

}  // namespace context_detail

using namespace context_detail;

namespace {

// The record's JSON text without a newline.
std::string json_line(const ContextRecord& record) {
  std::string line;
  common::append_json_line(line, record);
  return line;
}

// Both paths canonical; containment by path component, never by string prefix.
bool is_within(const fs::path& candidate, const fs::path& root) {
  auto [root_end, candidate_it] = std::mismatch(root.begin(), root.end(), candidate.begin(), candidate.end());
  return root_end == root.end();
}

// Any failure, a missing path included, becomes nullopt; on success, symlinks and "." or ".."
// parts are resolved.
std::optional<fs::path> canonical_if_exists(const fs::path& path) {
  std::error_code ec;
  fs::path result = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return result;
}

// The canonical form of `path` when it exists inside one of `roots`.
std::optional<fs::path> contained_path(const fs::path& path, const std::vector<fs::path>& roots) {
  auto target = canonical_if_exists(path);
  if (!target) return std::nullopt;
  for (const auto& root : roots) {
    if (auto canonical_root = canonical_if_exists(root); canonical_root && is_within(*target, *canonical_root)) {
      return target;
    }
  }
  return std::nullopt;
}

// A name for an `artifact://tool-results/` reference: one component that cannot climb or hide.
bool is_safe_component(std::string_view name) {
  return !name.empty() && name.front() != '.' && name.find('/') == std::string_view::npos &&
         name.find('\\') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// A read error is logged and treated like a missing file, so callers see one nullopt case.
std::optional<std::string> read_text_if_exists(const fs::path& path) {
  try {
    return common::read_file_if_exists(path);
  } catch (const std::exception& error) {
    logger().warning("cannot read context file — path={} error={}", path.string(), error.what());
    return std::nullopt;
  }
}

// Sets a torn fragment aside so the next append cannot turn it into a malformed middle line.
void set_torn_tail_aside(const fs::path& path, std::size_t offset) {
  std::lock_guard lock(common::path_lock(path));
  const std::string content = common::read_file(path);
  const fs::path aside = path.string() + ".torn-" + common::format_local_time(common::Clock::now(), "%Y%m%d-%H%M%S") +
                         "-" + common::random_hex(4);
  common::write_file_atomic(aside, std::string_view(content).substr(offset));
  if (::truncate(path.c_str(), static_cast<off_t>(offset)) != 0) {
    logger().warning("cannot remove torn last line — path={}", path.string());
  }
}

}  // namespace

// The whole content is built before the lock is taken, and each record is followed by a newline,
// so the written file always ends with one and a later append starts a fresh line.
void write_context_log(const fs::path& path, const ContextRecords& records) {
  std::string content;
  for (const auto& record : records) {
    common::append_json_line(content, record);
    content += '\n';
  }
  std::lock_guard lock(common::path_lock(path));
  common::write_file_atomic(path, content);
}

// A torn last line is dropped here without being set aside; only the constructor moves it out of
// the file.
ContextRecords read_context_log(const fs::path& path) {
  return read_log(path).records;
}

// ---- State -------------------------------------------------------------------------------------

namespace {

// Strings are estimated from their text; any other JSON value from its serialized form; null
// counts as zero.
std::size_t text_tokens(const ContextRecord& value) {
  if (value.is_null()) return 0;
  if (value.is_string()) return estimate_tokens(value.get_ref<const std::string&>());
  return estimate_tokens(common::dump_json(value));
}

bool has_object(const ContextRecord& record, std::string_view key) {
  auto it = record.find(key);
  return it != record.end() && it->is_object();
}

// At least the estimate of whichever form the projection shows the event in. A text made of
// pieces counts no more than the pieces counted apart plus one each (the counts round down).
std::size_t bound_tokens(const ContextRecord& event, const EventInfo& info) {
  // Computed once; the +1 covers the rounding down described above.
  static const std::size_t boundary = estimate_tokens(BOUNDARY_TEXT) + 1;
  if (info.kind == EventInfo::Kind::Message) {
    // Messages of any role other than assistant count their content alone.
    if (*info.role != "assistant") return info.content_tokens;
    if (!info.tool_calls) return info.content_tokens + boundary;
    const std::size_t kept = info.content_tokens + info.tool_calls_tokens + info.reasoning_tokens;
    // A call-bearing assistant message may be shown in full or as a historical note, so the larger
    // of the two estimates is used.
    return std::max(kept, estimate_tokens(render_historical_note(event))) + boundary;
  }
  if (info.kind == EventInfo::Kind::ToolResult) {
    // Shown as a tool message, or as that same text after a "preserved" line.
    const std::size_t shown =
        info.plain_result ? info.content_tokens : estimate_tokens(render_tool_result_content(event));
    const std::string_view id = info.tool_call_id->empty() ? std::string_view("unknown") : *info.tool_call_id;
    // Adds an allowance for the line that names the call id: for "call_1" (6 code points) that is
    // (6 + 64) / 3 + 2 = 25 tokens. An empty id is measured as "unknown".
    return shown + (common::utf8_length(id) + 64) / 3 + 2;
  }
  return 0;
}

// The pointer fields are set before the object check, and text_field never returns a missing
// string, so they are never null. tool_calls are noted only for a non-empty array and counted as a
// third of their JSON text length. A result whose metadata carries a sub_agent object, or which
// has an artifact object, is not plain. The bound is computed last because it reads the fields
// filled above.
EventInfo describe(const ContextRecord& event) {
  EventInfo info;
  const std::string& kind = text_field(event, "kind");
  if (kind == "message") info.kind = EventInfo::Kind::Message;
  if (kind == "thinking") info.kind = EventInfo::Kind::Thinking;
  if (kind == "tool_result") info.kind = EventInfo::Kind::ToolResult;
  info.id = &text_field(event, "id");
  info.role = &text_field(event, "role");
  info.content = &text_field(event, "content");
  info.tool_call_id = &text_field(event, "tool_call_id");
  if (!event.is_object()) return info;
  if (auto it = event.find("content"); it != event.end()) info.content_tokens = text_tokens(*it);
  if (auto it = event.find("tool_calls"); it != event.end() && it->is_array() && !it->empty()) {
    info.tool_calls = &*it;
    info.tool_calls_tokens = json_text_length(*it) / 3;
  }
  if (auto it = event.find("reasoning_content"); it != event.end()) {
    info.reasoning = &*it;
    info.reasoning_tokens = text_tokens(*it);
  }
  auto metadata = event.find("metadata");
  const bool sub_agent = metadata != event.end() && metadata->is_object() && has_object(*metadata, "sub_agent");
  info.plain_result = !sub_agent && !has_object(event, "artifact");
  info.bound_tokens = bound_tokens(event, info);
  return info;
}

}  // namespace

// Each covered id is added to `covered` even when no event with that id exists yet, so an event
// appended later with that id starts out hidden. The bound is subtracted only for an event not
// already hidden, so two operations covering one event take it out once.
void ContextManager::State::note_operation(const ContextRecord& operation) {
  if (!is_view_compacting(text_field(operation, "kind"))) return;
  auto it = operation.find("covers");
  if (it == operation.end() || !it->is_array()) return;
  for (const auto& id : *it) {
    if (!id.is_string()) continue;
    const std::string& text = id.get_ref<const std::string&>();
    covered.insert(text);
    if (auto position = event_index.find(text); position != event_index.end()) {
      EventInfo& hidden = info[position->second];
      if (!hidden.hidden) view_bound -= hidden.bound_tokens;
      hidden.hidden = true;
    }
  }
}

// operation_tokens caches one estimate per operation and is filled lazily for operations added
// since the last call; every operation is counted, compacting or not. Total = visible event bounds
// + system prompt + all operation estimates.
std::size_t ContextManager::State::estimate_bound(const std::optional<std::string>& system) const {
  for (std::size_t i = operation_tokens.size(); i < operations.size(); ++i) {
    operation_tokens.push_back(estimate_tokens(render_operation(operations[i])));
  }
  std::size_t total = view_bound + (system ? estimate_tokens(*system) : 0);
  for (const std::size_t tokens : operation_tokens) total += tokens;
  return total;
}

void ContextManager::State::rebuild_indexes() {
  event_index.clear();
  covered.clear();
  info.clear();
  info.reserve(events.size());
  for (std::size_t i = 0; i < events.size(); ++i) {
    // emplace keeps the first position for a repeated id, so lookups by id reach the earliest
    // event.
    event_index.emplace(text_field(events[i], "id"), i);
    info.push_back(describe(events[i]));
  }
  operation_tokens.clear();
  view_bound = 0;
  for (const auto& event_info : info) view_bound += event_info.bound_tokens;
  // All bounds are summed first and note_operation then subtracts those of the events each
  // operation hides.
  for (const auto& operation : operations) note_operation(operation);  // takes out what it hides
  // A final pass sets every hidden flag from `covered`, whatever the flags were during the pass
  // above.
  for (std::size_t i = 0; i < events.size(); ++i) info[i].hidden = covered.contains(*info[i].id);
}

// The line is written to disk before memory changes, so a failed write throws and leaves the
// in-memory state untouched.
void ContextManager::State::add_event(ContextRecord event) {
  if (dir) {
    const fs::path path = transcript_path();
    std::lock_guard lock(common::path_lock(path));
    common::append_line(path, json_line(event));
  }
  event_index.emplace(text_field(event, "id"), events.size());
  info.push_back(describe(event));
  // An event whose id an earlier operation already covers starts hidden and adds nothing to
  // view_bound.
  info.back().hidden = covered.contains(text_field(event, "id"));
  if (!info.back().hidden) view_bound += info.back().bound_tokens;
  events.push_back(std::move(event));
}

// Written to disk first, as for events; the cached operation estimate is not computed here but by
// the next estimate_bound.
void ContextManager::State::add_operation(ContextRecord operation) {
  if (dir) {
    const fs::path path = operations_path();
    std::lock_guard lock(common::path_lock(path));
    common::append_line(path, json_line(operation));
  }
  note_operation(operation);
  operations.push_back(std::move(operation));
}

// ---- ContextManager ----------------------------------------------------------------------------

ContextManager::ContextManager(std::int64_t max_tokens, std::optional<fs::path> session_dir)
    : state_(std::make_unique<State>()) {
  state_->max_tokens = max_tokens;
  // Without a session directory the manager lives in memory only: nothing is read and no append
  // touches a file.
  if (!session_dir) return;
  // Made absolute and normalized lexically, without resolving symlinks.
  state_->dir = fs::absolute(*session_dir).lexically_normal();
  common::ensure_directory(*state_->dir);
  // Torn tails are set aside before anything can append after them, and the records of each log go
  // into the matching vector.
  for (const fs::path& path : {state_->transcript_path(), state_->operations_path()}) {
    LogRead read = read_log(path);
    if (read.torn_at) set_torn_tail_aside(path, *read.torn_at);
    (path == state_->transcript_path() ? state_->events : state_->operations) = std::move(read.records);
  }
  state_->rebuild_indexes();
}

ContextManager::~ContextManager() = default;
ContextManager::ContextManager(ContextManager&&) noexcept = default;
ContextManager& ContextManager::operator=(ContextManager&&) noexcept = default;

std::int64_t ContextManager::max_tokens() const {
  return state_->max_tokens;
}

// For max_tokens 72000 the thresholds are 36000, 43200, 50400 and 64800; for 1001 they are 500,
// 600, 700 and 900, each fraction cut down.
CompactionThresholds ContextManager::thresholds() const {
  // Whole numbers by truncation, as the stages compare against them.
  const double budget = static_cast<double>(state_->max_tokens);
  return {static_cast<std::int64_t>(budget * 0.5), static_cast<std::int64_t>(budget * 0.6),
          static_cast<std::int64_t>(budget * 0.7), static_cast<std::int64_t>(budget * 0.9)};
}

const std::optional<fs::path>& ContextManager::session_dir() const {
  return state_->dir;
}

void ContextManager::set_source_dir(std::optional<fs::path> source_dir) {
  // Stored absolute and normalized; nullopt clears it.
  state_->source_dir = source_dir ? std::optional(fs::absolute(*source_dir).lexically_normal()) : std::nullopt;
}

ContextRecord ContextManager::append_message(const std::string& role, const std::string& content) {
  return append_message(role, content, ordered_json(), std::nullopt);
}

// tool_calls are stored only as a non-empty array; reasoning_content is stored whenever given,
// even if empty. The returned record is the one that was appended.
ContextRecord ContextManager::append_message(const std::string& role, const std::string& content,
                                             const ordered_json& tool_calls,
                                             const std::optional<std::string>& reasoning_content) {
  ordered_json event = {{"id", new_event_id()},
                        {"timestamp", common::local_time_iso()},
                        {"kind", "message"},
                        {"role", role},
                        {"content", content}};
  if (tool_calls.is_array() && !tool_calls.empty()) event["tool_calls"] = tool_calls;
  if (reasoning_content) event["reasoning_content"] = *reasoning_content;
  state_->add_event(event);
  return event;
}

std::optional<ContextRecord> ContextManager::append_thinking(const std::string& content) {
  // Empty thinking is not recorded and nothing is returned.
  if (content.empty()) return std::nullopt;
  ordered_json event = {
      {"id", new_event_id()}, {"timestamp", common::local_time_iso()}, {"kind", "thinking"}, {"content", content}};
  state_->add_event(event);
  return event;
}

ContextRecord ContextManager::append_tool_result(const std::string& tool_call_id, const std::string& content,
                                                 const std::string& tool_name,
                                                 const std::optional<std::string>& full_content) {
  return append_tool_result(tool_call_id, content, tool_name, full_content, ordered_json());
}

namespace {

// Results of tools named "skill" or starting with "skill_" are never moved to artifacts.
bool is_skill_tool(std::string_view name) {
  return name == "skill" || name.rfind("skill_", 0) == 0;
}

// Saves the artifact file; nullopt (the result stays inline) when the disk refuses it.
std::optional<ordered_json> save_tool_artifact(const ContextManager::State& state, const std::string& event_id,
                                               const std::string& text, const std::string& tool_call_id,
                                               const std::string& tool_name) {
  const std::string sha = common::sha256_hex(text);
  const std::string name = fmt::format("{}_{}_{}.txt", common::unix_seconds(), event_id, sha.substr(0, 12));
  const fs::path path = state.tool_artifact_dir() / name;
  try {
    common::ensure_directory(path.parent_path());
    common::write_file_atomic(path, text);
  } catch (const std::exception& error) {
    logger().warning("cannot save tool result artifact, keeping it inline — path={} error={}", path.string(),
                     error.what());
    return std::nullopt;
  }
  return ordered_json{
      {"ref", "artifact://tool-results/" + name}, {"path", path.string()},        {"sha256", sha},
      {"chars", common::utf8_length(text)},       {"tool_call_id", tool_call_id}, {"tool_name", tool_name}};
}

}  // namespace

// An artifact is made only with a session directory, for a non-skill tool, and when the text is
// longer than TOOL_ARTIFACT_LIMIT code points. The saved text is full_content when given, else
// content; with an artifact, the event's content becomes a preview of that text and the supplied
// content is not stored.
ContextRecord ContextManager::append_tool_result(const std::string& tool_call_id, const std::string& content,
                                                 const std::string& tool_name,
                                                 const std::optional<std::string>& full_content,
                                                 const ordered_json& metadata) {
  const std::string id = new_event_id();
  const std::string& artifact_text = full_content ? *full_content : content;
  std::optional<ordered_json> artifact;
  if (state_->dir && !is_skill_tool(tool_name) && common::utf8_length(artifact_text) > TOOL_ARTIFACT_LIMIT) {
    artifact = save_tool_artifact(*state_, id, artifact_text, tool_call_id, tool_name);
  }
  ordered_json event = {{"id", id},
                        {"timestamp", common::local_time_iso()},
                        {"kind", "tool_result"},
                        {"content", artifact ? tool_preview(artifact_text) : content},
                        {"tool_call_id", tool_call_id},
                        {"tool_name", tool_name}};
  if (metadata.is_object() && !metadata.empty()) event["metadata"] = metadata;
  if (artifact) event["artifact"] = *artifact;
  // The event is appended before its tool_artifact operation, so the transcript holds the event
  // before any operation refers to it. That kind is not view-compacting, so the event stays
  // visible.
  state_->add_event(event);
  if (artifact) {
    state_->add_operation(ordered_json{
        {"id", new_operation_id()},
        {"created_at", common::local_time_iso()},
        {"kind", "tool_artifact"},
        {"covers", ordered_json::array({id})},
        {"boundary_after", id},
        {"reason", fmt::format("tool result exceeded {} chars", TOOL_ARTIFACT_LIMIT)},
        {"event_id", id},
        {"artifact", *artifact},
        {"token_estimate_before", estimate_tokens(artifact_text)},
        {"token_estimate_after", estimate_tokens(text_field(event, "content"))},
    });
  }
  return event;
}

// A full copy; event_log below gives the same vector by reference without copying.
ContextRecords ContextManager::events() const {
  return state_->events;
}
const ContextRecords& ContextManager::event_log() const {
  return state_->events;
}
std::size_t ContextManager::event_count() const {
  return state_->events.size();
}
ContextRecords ContextManager::operation_items() const {
  return state_->operations;
}

// Unknown ids are skipped, and positions are sorted and deduplicated, so the result is in
// transcript order without repeats whatever the order of `ids`.
ContextRecords ContextManager::resolve_transcript_events(const std::vector<std::string>& ids) const {
  std::vector<std::size_t> positions;
  for (const auto& id : ids) {
    if (auto it = state_->event_index.find(id); it != state_->event_index.end()) positions.push_back(it->second);
  }
  std::sort(positions.begin(), positions.end());
  positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
  ContextRecords out;
  for (std::size_t position : positions) out.push_back(state_->events[position]);
  return out;
}

// Only the first operation with this id is used; non-string entries of covers are ignored, and an
// unknown id yields an empty list.
ContextRecords ContextManager::resolve_operation_sources(const std::string& operation_id) const {
  for (const auto& operation : state_->operations) {
    if (text_field(operation, "id") != operation_id) continue;
    std::vector<std::string> ids;
    if (auto it = operation.find("covers"); it != operation.end() && it->is_array()) {
      for (const auto& id : *it) {
        if (id.is_string()) ids.push_back(id.get<std::string>());
      }
    }
    return resolve_transcript_events(ids);
  }
  return {};
}

// Without a session directory nothing is resolved. Events whose artifact ref matches are tried in
// order, reading the recorded path only if it canonicalizes inside a read root; a missing or
// unreadable file moves on to the next match. Failing that, the name after the prefix is looked up
// in the tool-artifact directory, where a name like "../x" is refused because it starts with a
// dot.
std::optional<std::string> ContextManager::resolve_artifact(const std::string& ref) const {
  if (!state_->dir) return std::nullopt;
  const std::vector<fs::path> roots = state_->read_roots();
  for (const auto& event : state_->events) {
    auto it = event.find("artifact");
    if (it == event.end() || !it->is_object() || text_field(*it, "ref") != ref) continue;
    const std::string& recorded = text_field(*it, "path");
    if (recorded.empty()) continue;
    if (auto path = contained_path(recorded, roots)) {
      if (auto text = read_text_if_exists(*path)) return text;
    } else {
      logger().warning("artifact path outside the context directory refused — ref={}", ref);
    }
  }
  constexpr std::string_view prefix = "artifact://tool-results/";
  if (ref.rfind(prefix, 0) != 0) return std::nullopt;
  const std::string_view name = std::string_view(ref).substr(prefix.size());
  if (!is_safe_component(name)) return std::nullopt;
  if (auto path = contained_path(state_->tool_artifact_dir() / std::string(name), roots)) {
    return read_text_if_exists(*path);
  }
  return std::nullopt;
}

// A non-object record is replaced by an empty object, and missing ids and timestamps are filled
// in. The files are rewritten before memory changes, then all indexes are rebuilt from scratch.
void ContextManager::replace(ContextRecords events, ContextRecords operations) {
  for (auto& event : events) {
    if (!event.is_object()) event = ordered_json::object();
    if (text_field(event, "id").empty()) event["id"] = new_event_id();
    if (text_field(event, "timestamp").empty()) event["timestamp"] = common::local_time_iso();
  }
  for (auto& operation : operations) {
    if (!operation.is_object()) operation = ordered_json::object();
    if (text_field(operation, "id").empty()) operation["id"] = new_operation_id();
    if (text_field(operation, "created_at").empty()) operation["created_at"] = common::local_time_iso();
  }
  if (state_->dir) {
    write_context_log(state_->transcript_path(), events);
    write_context_log(state_->operations_path(), operations);
  }
  state_->events = std::move(events);
  state_->operations = std::move(operations);
  state_->rebuild_indexes();
}

// With a session directory both log files are rewritten empty.
void ContextManager::reset() {
  replace({}, {});
}

// ---- Sub-agent contexts ------------------------------------------------------------------------

namespace {

// Leading and trailing slashes go: "/agents/a1/" becomes "agents/a1".
std::string strip_slashes(std::string_view text) {
  while (!text.empty() && text.front() == '/') text.remove_prefix(1);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

// Backslashes, absolute paths and any ".." component count as climbing; "a/../b" climbs, "a..b"
// does not.
bool climbs_out(const std::string& reference) {
  if (reference.find('\\') != std::string::npos || fs::path(reference).is_absolute()) return true;
  for (const auto& part : common::split(reference, '/')) {
    if (part == "..") return true;
  }
  return false;
}

// The `sub_agent` metadata of the latest tool result that names this reference.
std::optional<ordered_json> find_sub_agent(const ContextRecords& events, const std::vector<std::string>& names) {
  std::optional<ordered_json> found;
  for (const auto& event : events) {
    if (text_field(event, "kind") != "tool_result") continue;
    auto metadata = event.find("metadata");
    if (metadata == event.end() || !metadata->is_object()) continue;
    auto sub_agent = metadata->find("sub_agent");
    if (sub_agent == metadata->end() || !sub_agent->is_object()) continue;
    const std::string& context_ref = text_field(*sub_agent, "context_ref");
    const std::string& agent_id = text_field(*sub_agent, "agent_id");
    for (const auto& name : names) {
      if (!name.empty() && (name == context_ref || name == agent_id)) {
        found = *sub_agent;
        break;
      }
    }
  }
  return found;
}

// A missing, unreadable or unparsable file, or JSON that is not an object, yields an empty object.
ordered_json read_meta_object(const fs::path& path) {
  auto text = read_text_if_exists(path);
  if (!text) return ordered_json::object();
  ordered_json meta = common::parse_ordered_json_or_discarded(*text);
  return meta.is_object() ? meta : ordered_json::object();
}

ordered_json records_array(const ContextRecords& records) {
  ordered_json out = ordered_json::array();
  for (const auto& record : records) out.push_back(record);
  return out;
}

}  // namespace

std::optional<ordered_json> ContextManager::resolve_agent_context(const std::string& ref) const {
  // For ref "/a1/" the candidates are "/a1/", "a1", "agents/a1" and "a1", each matched against the
  // recorded context_ref and agent_id.
  const std::string stripped = strip_slashes(ref);
  if (stripped.empty() || climbs_out(stripped)) return std::nullopt;
  const std::string normalized = stripped.rfind("agents/", 0) == 0 ? stripped : "agents/" + stripped;
  const std::string last_segment = normalized.substr(normalized.rfind('/') + 1);
  const auto metadata = find_sub_agent(state_->events, {ref, stripped, normalized, last_segment});

  std::optional<fs::path> directory;
  const std::string recorded_dir = metadata ? text_field(*metadata, "session_dir") : std::string();
  const std::string recorded_ref = metadata ? text_field(*metadata, "context_ref") : std::string();
  // The directory is the recorded session_dir, else the recorded context_ref under this session's
  // directory, else the normalized reference under it.
  if (!recorded_dir.empty()) {
    directory = fs::path(recorded_dir);
  } else if (state_->dir && !recorded_ref.empty() && !climbs_out(strip_slashes(recorded_ref))) {
    directory = *state_->dir / strip_slashes(recorded_ref);
  } else if (state_->dir) {
    directory = *state_->dir / normalized;
  }
  const std::vector<fs::path> roots = state_->read_roots();
  // Whichever directory was chosen is dropped unless it exists inside a read root.
  if (directory && !contained_path(*directory, roots)) directory.reset();

  const bool has_files =
      directory && (fs::exists(*directory / "meta.json") || fs::exists(*directory / "transcript.jsonl") ||
                    fs::exists(*directory / "operations.jsonl"));
  // Either recorded metadata or files on disk are enough for an answer; with neither, the
  // reference is unknown.
  if (!metadata && !has_files) return std::nullopt;

  ordered_json meta = directory ? read_meta_object(*directory / "meta.json") : ordered_json::object();
  // Keys from the recorded metadata override those read from meta.json.
  if (metadata) meta.update(*metadata);
  std::string agent_id = metadata ? text_field(*metadata, "agent_id") : std::string();
  // With no recorded agent id, the directory's last component stands in.
  if (agent_id.empty() && directory) agent_id = directory->filename().string();
  ordered_json answer = {{"ref", ref},
                         {"context_ref", recorded_ref.empty() ? normalized : recorded_ref},
                         {"agent_id", agent_id},
                         {"meta", meta}};
  // read_context_log throws ContextLoadError for a malformed line that is not the last, and that
  // error leaves this method.
  answer["events"] =
      directory ? records_array(read_context_log(*directory / "transcript.jsonl")) : ordered_json::array();
  answer["operations"] =
      directory ? records_array(read_context_log(*directory / "operations.jsonl")) : ordered_json::array();
  ordered_json paths = {{"session_dir", nullptr},
                        {"meta", nullptr},
                        {"transcript", nullptr},
                        {"operations", nullptr},
                        {"artifacts", nullptr}};
  // Without a directory every entry of `paths` stays null.
  if (directory) {
    paths = {{"session_dir", directory->string()},
             {"meta", (*directory / "meta.json").string()},
             {"transcript", (*directory / "transcript.jsonl").string()},
             {"operations", (*directory / "operations.jsonl").string()},
             {"artifacts", (*directory / "artifacts").string()}};
  }
  answer["paths"] = paths;
  return answer;
}

}  // namespace corvane
