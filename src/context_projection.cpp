// The projection: what the model sees of the transcript once the operations are applied.
#include <fmt/format.h>

#include <deque>

#include "common/json_util.hpp"
#include "common/strings.hpp"
#include "common/utf8.hpp"
#include "src/context_internal.hpp"
#include "src/token_estimate.hpp"

namespace corvane::context_detail {

using nlohmann::ordered_json;

// Builds the chat messages a model receives from the transcript state: the context operations
// still in view come first, then every event still in view. Assistant tool calls are kept only
// when all their results are also in view; otherwise the call, or an orphaned result, is replaced
// by a user-role note. project walks state.info and state.events in step and yields
// ProjectedMessage values that either own their text or borrow it from the state, so the state
// must outlive the result. Rendered text and wire JSON are cached on each EventInfo per form.
// BOUNDARY_TEXT is the user message inserted wherever two assistant messages would otherwise be
// adjacent.
const std::string_view BOUNDARY_TEXT =
    "[Projected context boundary]\nIntermediate transcript events were omitted from the model view.";

namespace {

// A scalar field as text: strings as they are, other values as JSON, absent or null as `fallback`.
std::string value_text(const ordered_json& record, std::string_view key, std::string_view fallback = "") {
  auto it = record.find(key);
  if (it == record.end() || it->is_null()) return std::string(fallback);
  if (it->is_string()) return it->get<std::string>();
  // Numbers, booleans, arrays and objects are serialised, so a level of 2 shows as "2" and an
  // array as its JSON text.
  return common::dump_json(*it);
}

// Unlike value_text, an empty string counts as absent here, so a reason of "" also gives
// `fallback`.
std::string text_or(const ordered_json& record, std::string_view key, std::string_view fallback) {
  const std::string& value = text_field(record, key);
  return value.empty() ? std::string(fallback) : value;
}

std::size_t covered_count(const ordered_json& operation) {
  auto it = operation.find("covers");
  // A missing or non-array covers counts as 0 events.
  return it != operation.end() && it->is_array() ? it->size() : 0;
}

std::string covers_line(const ordered_json& operation) {
  return fmt::format("covers: {} transcript events", covered_count(operation));
}

std::string source_line(const ordered_json& operation) {
  auto it = operation.find("covers");
  // A missing covers is passed as an empty array, which source_reference shows as "(none)".
  return "source_events: " + source_reference(it != operation.end() ? *it : ordered_json::array());
}

std::string join_lines(const std::vector<std::string>& lines) {
  return common::join(lines, "\n");
}

std::string render_sub_agent(const ordered_json& event, const ordered_json& sub_agent) {
  std::vector<std::string> lines{"[Sub-agent context reference]"};
  // Every listed key is printed, with "(unavailable)" for absent or null values, so the header
  // always has these seven lines.
  for (std::string_view key :
       {"agent_id", "status", "context_ref", "transcript", "operations", "message_count", "operation_count"}) {
    lines.push_back(fmt::format("{}: {}", key, value_text(sub_agent, key, "(unavailable)")));
  }
  const std::string task = one_line(text_field(sub_agent, "task"));
  if (!task.empty()) {
    // The task is collapsed to one line and cut by utf8_prefix to 500 characters; "..." is added
    // only when the cut dropped something.
    const std::string_view cut = common::utf8_prefix(task, 500);
    lines.push_back("task: " + std::string(cut) + (cut.size() < task.size() ? "..." : ""));
  }
  // The result content follows a blank line, then a note pointing at the externalized context.
  lines.insert(lines.end(), {"", "result:", text_field(event, "content"), "",
                             "The detailed sub-agent context is externalized. Use the context_ref/path for exact "
                             "transcript or operation details if the result is insufficient."});
  return join_lines(lines);
}

std::string render_externalized(const ordered_json& event, const ordered_json& artifact) {
  // The event content serves as the preview; absent artifact fields print as empty values.
  return join_lines({"[Tool result externalized]", "ref: " + value_text(artifact, "ref"),
                     "path: " + value_text(artifact, "path"), "original_chars: " + value_text(artifact, "chars"),
                     "sha256: " + value_text(artifact, "sha256"), "", "preview:", text_field(event, "content")});
}

// Returns null unless metadata is an object holding an object sub_agent; the pointer refers into
// the event and is valid only as long as the event is.
const ordered_json* sub_agent_of(const ordered_json& event) {
  auto metadata = event.find("metadata");
  if (metadata == event.end() || !metadata->is_object()) return nullptr;
  auto sub_agent = metadata->find("sub_agent");
  return sub_agent != metadata->end() && sub_agent->is_object() ? &*sub_agent : nullptr;
}

const ordered_json* artifact_of(const ordered_json& event) {
  auto artifact = event.find("artifact");
  return artifact != event.end() && artifact->is_object() ? &*artifact : nullptr;
}

const ordered_json* tool_calls_of(const ordered_json& event) {
  auto calls = event.find("tool_calls");
  // An empty tool_calls array counts as none, which leaves the historical note with an empty tools
  // list.
  return calls != event.end() && calls->is_array() && !calls->empty() ? &*calls : nullptr;
}

std::string call_id(const ordered_json& call) {
  // A call that is not an object has no id, so keeps_calls skips it.
  return call.is_object() ? text_field(call, "id") : std::string();
}

// Appends, putting the boundary message between two assistant messages.
void push_message(std::vector<ProjectedMessage>& out, ProjectedMessage message) {
  // The boundary is a user message, so the output never has two assistant turns in a row, for
  // example when the events between them are out of view.
  if (message.role == "assistant" && !out.empty() && out.back().role == "assistant") {
    ProjectedMessage boundary;
    boundary.role = "user";
    boundary.owned = std::string(BOUNDARY_TEXT);
    out.push_back(std::move(boundary));
  }
  out.push_back(std::move(message));
}

ProjectedMessage owned_message(std::string_view role, std::string content) {
  ProjectedMessage message;
  message.role = role;
  message.owned = std::move(content);
  return message;
}

ProjectedMessage borrowed_message(std::string_view role, const std::string& content) {
  ProjectedMessage message;
  message.role = role;
  // The message points at `content` instead of copying it, so that string must outlive the
  // message.
  message.borrowed = &content;
  return message;
}

using Form = EventInfo::Form;

ProjectedMessage from_event(ProjectedMessage message, const EventInfo& info, Form form) {
  message.source = &info;
  // The source and form let to_chat_messages_text reuse the event's cached wire JSON.
  message.form = form;
  return message;
}

// The shown text of event `i` in a form that is not its content as it is; rendered once per form.
ProjectedMessage rendered_message(std::string_view role, const ContextManager::State& state, std::size_t i, Form form) {
  const EventInfo& info = state.info[i];
  // The cache holds one form at a time, so an event shown as ToolMessage in one projection and
  // PreservedResult in the next is rendered again each time the form changes.
  if (info.rendered_form != form) {
    const ordered_json& event = state.events[i];
    if (form == Form::HistoricalNote) {
      info.rendered = render_historical_note(event);
    } else if (form == Form::PreservedResult) {
      // PreservedResult is requested only for tool results, whose tool_call_id project also
      // dereferences; an empty id is shown as "unknown".
      const std::string& id = *info.tool_call_id;
      info.rendered = "[Tool result preserved from transcript: " + (id.empty() ? std::string("unknown") : id) + "]\n" +
                      render_tool_result_content(event);
    } else {
      info.rendered = render_tool_result_content(event);
    }
    // The estimate is made once per render and reused by estimate_projection through
    // message.tokens.
    info.rendered_tokens = estimate_tokens(info.rendered);
    info.rendered_form = form;
  }
  // The message borrows info.rendered itself, so its text changes if the event is later rendered
  // in another form.
  ProjectedMessage message = borrowed_message(role, info.rendered);
  message.tokens = info.rendered_tokens;
  return from_event(std::move(message), info, form);
}

// An assistant message keeps its calls only when every call with an id is answered in view.
bool keeps_calls(const ordered_json& calls, const std::unordered_set<std::string_view>& answered) {
  // Calls without an id are ignored, and if no call has an id the result is false. Example: ids a
  // and b with only a answered returns false at b.
  bool any_id = false;
  for (const auto& call : calls) {
    const std::string id = call_id(call);
    if (id.empty()) continue;
    any_id = true;
    if (!answered.contains(id)) return false;
  }
  return any_id;
}

}  // namespace

// Runs of ASCII whitespace become one space and leading and trailing whitespace is dropped: "
// a\n\n b " gives "a b". A pending blank is written only before a following non-blank character.
std::string one_line(std::string_view text) {
  std::string out;
  bool pending_blank = false;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      pending_blank = !out.empty();
      continue;
    }
    if (pending_blank) out += ' ';
    pending_blank = false;
    out += c;
  }
  return out;
}

// One id is shown alone; more are shown as first and last joined by "..", so ["e1","e2","e3"]
// gives "e1..e3". Non-string ids are written as JSON.
std::string source_reference(const ordered_json& covers) {
  if (!covers.is_array() || covers.empty()) return "(none)";
  auto id = [](const ordered_json& value) {
    return value.is_string() ? value.get<std::string>() : common::dump_json(value);
  };
  if (covers.size() == 1) return id(covers.front());
  return id(covers.front()) + ".." + id(covers.back());
}

// Text of at most HEAD plus TAIL characters, as counted by utf8_length, is returned whole; longer
// text keeps its first TOOL_PREVIEW_HEAD and last TOOL_PREVIEW_TAIL characters around a marker
// giving the full length.
std::string tool_preview(std::string_view text) {
  const std::size_t length = common::utf8_length(text);
  if (length <= TOOL_PREVIEW_HEAD + TOOL_PREVIEW_TAIL) return std::string(text);
  return fmt::format("{}\n... ({} chars externalized to artifact) ...\n{}",
                     common::utf8_prefix(text, TOOL_PREVIEW_HEAD), length,
                     common::utf8_suffix(text, TOOL_PREVIEW_TAIL));
}

// Each known kind has its own header and fields; an unknown kind returns an empty string, which
// project skips.
std::string render_operation(const ordered_json& operation) {
  const std::string& kind = text_field(operation, "kind");
  const std::string id = value_text(operation, "id");
  // summary_node and collapse_phase share one layout, with the summary cut to SUMMARY_RENDER_CHARS
  // characters.
  if (kind == "summary_node" || kind == "collapse_phase") {
    return join_lines({"[Context " + kind + ": " + id + "]", "level: " + value_text(operation, "level"),
                       covers_line(operation), source_line(operation),
                       "boundary_after: " + value_text(operation, "boundary_after"), "",
                       std::string(common::utf8_prefix(text_field(operation, "summary"), SUMMARY_RENDER_CHARS))});
  }
  if (kind == "tool_microcompact") {
    return join_lines({"[Tool result microcompact: " + id + "]", covers_line(operation), source_line(operation),
                       "reason: " + text_or(operation, "reason", "old tool results compacted"), "",
                       text_field(operation, "summary")});
  }
  if (kind == "snip_span") {
    return join_lines({"[Transcript span snipped from model view: " + id + "]", covers_line(operation),
                       source_line(operation),
                       "reason: " + text_or(operation, "reason", "middle transcript span removed from projection"), "",
                       text_field(operation, "extract")});
  }
  // A compact boundary carries no body text, only its links and coverage count.
  if (kind == "compact_boundary") {
    return join_lines({"[Compact boundary: " + id + "]", "summary_node_id: " + value_text(operation, "summary_node_id"),
                       "boundary_after: " + value_text(operation, "boundary_after"), covers_line(operation)});
  }
  return {};
}

std::string render_tool_result_content(const ordered_json& event) {
  // A sub-agent reference wins over an artifact; without either, the content is shown unchanged.
  if (const auto* sub_agent = sub_agent_of(event)) return render_sub_agent(event, *sub_agent);
  if (const auto* artifact = artifact_of(event)) return render_externalized(event, *artifact);
  return text_field(event, "content");
}

std::string render_historical_note(const ordered_json& event) {
  std::vector<std::string> names;
  if (const auto* calls = tool_calls_of(event)) {
    // Every call yields one name, unknown_tool when the call has no function name, so the list has
    // one entry per call.
    for (const auto& call : *calls) {
      std::string name;
      if (call.is_object()) {
        if (auto function = call.find("function"); function != call.end() && function->is_object()) {
          name = text_field(*function, "name");
        }
      }
      names.push_back(name.empty() ? "unknown_tool" : name);
    }
  }
  std::vector<std::string> lines{"[Historical assistant tool call omitted from model view]",
                                 "tools: " + common::join(names, ", "),
                                 "The corresponding tool result was summarized or compacted earlier. Use the "
                                 "compacted context summaries for result details."};
  // The assistant's own text is appended only when it is non-empty after trimming.
  const std::string_view preamble = common::trim(text_field(event, "content"));
  if (!preamble.empty()) {
    lines.push_back("Original assistant preamble:");
    lines.emplace_back(preamble);
  }
  return join_lines(lines);
}

// Scans from the newest operation back and returns the index of the latest one whose
// RETIRES_EARLIER_OPERATIONS flag is boolean true, so that operation and all later ones are
// rendered. Example: true flags on 2 and 5 of eight operations give 5. With no such flag every
// operation is in view.
std::size_t first_operation_in_view(const ContextManager::State& state) {
  for (std::size_t i = state.operations.size(); i > 0; --i) {
    const auto& operation = state.operations[i - 1];
    auto flag = operation.find(RETIRES_EARLIER_OPERATIONS);
    if (flag != operation.end() && flag->is_boolean() && flag->get<bool>()) return i - 1;
  }
  return 0;
}

std::vector<ProjectedMessage> project(const ContextManager::State& state, const std::optional<std::string>& system,
                                      bool with_operations) {
  std::vector<ProjectedMessage> out;
  // Reserves one slot per event and rendered operation plus the system message; boundary messages
  // can still grow the vector.
  out.reserve(state.events.size() + (with_operations ? state.operations.size() : 0) + 1);
  if (system) out.push_back(owned_message("system", *system));
  if (with_operations) {
    for (std::size_t i = first_operation_in_view(state); i < state.operations.size(); ++i) {
      std::string text = render_operation(state.operations[i]);
      if (!text.empty()) push_message(out, owned_message("user", std::move(text)));
    }
  }
  using Kind = EventInfo::Kind;
  const std::size_t count = state.events.size();
  auto in_view = [&](std::size_t i) { return !with_operations || !state.info[i].hidden; };
  // First pass: collects the ids of tool results in view, so an assistant message can be checked
  // before its results are reached. The views point into strings held by the state.
  std::unordered_set<std::string_view> answered;
  for (std::size_t i = 0; i < count; ++i) {
    if (in_view(i) && state.info[i].kind == Kind::ToolResult && !state.info[i].tool_call_id->empty()) {
      answered.insert(*state.info[i].tool_call_id);
    }
  }
  std::unordered_set<std::string_view> open_calls;  // kept calls still waiting for their tool message
  // Second pass: emits each event in view in transcript order.
  for (std::size_t i = 0; i < count; ++i) {
    if (!in_view(i)) continue;
    const EventInfo& info = state.info[i];
    if (info.kind == Kind::Message) {
      const std::string& role = *info.role;
      // Only assistant messages may carry calls; for other roles info.tool_calls is ignored.
      const auto* calls = role == "assistant" ? info.tool_calls : nullptr;
      if (!calls) {
        ProjectedMessage message = borrowed_message(role, *info.content);
        message.tokens = info.content_tokens;
        push_message(out, from_event(std::move(message), info, Form::AsIs));
      } else if (keeps_calls(*calls, answered)) {
        ProjectedMessage message = borrowed_message("assistant", *info.content);
        message.tool_calls = calls;
        message.reasoning = info.reasoning;
        // The total adds the cached token counts of content, calls and reasoning, so
        // estimate_projection need not recompute them.
        message.tokens = info.content_tokens + info.tool_calls_tokens + info.reasoning_tokens;
        for (const auto& call : *calls) {
          // Each kept id is registered so its result goes out as a tool message; if one id is
          // answered twice, only the first result matches, and the second becomes a preserved
          // note.
          if (!call_id(call).empty()) open_calls.insert(text_field(call, "id"));
        }
        push_message(out, from_event(std::move(message), info, Form::KeptCalls));
      } else {
        // The calls are dropped and the message is shown as a user-role note naming the tools.
        push_message(out, rendered_message("user", state, i, Form::HistoricalNote));
      }
    } else if (info.kind == Kind::ToolResult) {
      const std::string& id = *info.tool_call_id;
      // A result is sent as a tool message only if its call was kept earlier in this pass; results
      // without an id, whose call was dropped, or that come before their call become preserved
      // user notes.
      if (!id.empty() && open_calls.erase(id) > 0) {
        // Plain results borrow the content directly; others go through the render cache in
        // ToolMessage form, which sets tokens itself.
        ProjectedMessage message = info.plain_result
                                       ? from_event(borrowed_message("tool", *info.content), info, Form::ToolMessage)
                                       : rendered_message("tool", state, i, Form::ToolMessage);
        if (info.plain_result) message.tokens = info.content_tokens;
        // Points at the id string held by the state.
        message.tool_call_id = &id;
        push_message(out, std::move(message));
      } else {
        push_message(out, rendered_message("user", state, i, Form::PreservedResult));
      }
    }
  }
  return out;
}

// Uses a message's cached token count when set; otherwise estimates the content, adds a third of
// the tool_calls JSON length, and estimates reasoning text or its JSON. Example: a 300-character
// tool_calls JSON adds 100.
std::size_t estimate_projection(const std::vector<ProjectedMessage>& messages) {
  std::size_t total = 0;
  for (const auto& message : messages) {
    if (message.tokens) {
      total += *message.tokens;
      continue;
    }
    total += estimate_tokens(message.content());
    if (message.tool_calls) total += json_text_length(*message.tool_calls) / 3;
    if (message.reasoning && !message.reasoning->is_null()) {
      total += estimate_tokens(message.reasoning->is_string() ? message.reasoning->get<std::string>()
                                                              : common::dump_json(*message.reasoning));
    }
  }
  return total;
}

namespace {

nlohmann::json chat_message(const ProjectedMessage& message) {
  nlohmann::json item(nlohmann::json::value_t::object);
  // Fields are emplaced into nlohmann::json's object, whose keys are kept sorted; optional fields
  // appear only when set, so a plain message has just role and content.
  auto& fields = item.get_ref<nlohmann::json::object_t&>();
  fields.emplace("role", message.role);
  fields.emplace("content", message.content());
  if (message.tool_calls) fields.emplace("tool_calls", nlohmann::json(*message.tool_calls));
  if (message.reasoning) fields.emplace("reasoning_content", nlohmann::json(*message.reasoning));
  if (message.tool_call_id) fields.emplace("tool_call_id", *message.tool_call_id);
  return item;
}

}  // namespace

nlohmann::json to_chat_messages(const std::vector<ProjectedMessage>& messages) {
  nlohmann::json out = nlohmann::json::array();
  auto& list = out.get_ref<nlohmann::json::array_t&>();
  list.reserve(messages.size());
  for (const auto& message : messages) list.push_back(chat_message(message));
  return out;
}

// Builds the array text by concatenating per-message JSON, so event messages whose form has not
// changed are not serialised again.
std::string to_chat_messages_text(const std::vector<ProjectedMessage>& messages) {
  // Each element is written exactly as the array's dump writes it; events keep theirs.
  std::vector<std::string_view> parts;
  parts.reserve(messages.size());
  // A deque keeps existing strings in place as new ones are added, so the views already in parts
  // stay valid.
  std::deque<std::string> fresh;  // messages not shown from an event: few (system, operations, boundaries)
  // Two brackets plus one byte per message covers the commas, giving an upper bound to reserve
  // once with the part lengths added.
  std::size_t size = 2 + messages.size();
  for (const auto& message : messages) {
    const EventInfo* source = message.source;
    if (source == nullptr) {
      parts.emplace_back(fresh.emplace_back(common::dump_json(chat_message(message))));
    } else {
      // The wire cache is keyed only by form; it is rebuilt when the event is shown in a different
      // form.
      if (source->wire_form != message.form) {
        source->wire = common::dump_json(chat_message(message));
        source->wire_form = message.form;
      }
      parts.emplace_back(source->wire);
    }
    size += parts.back().size();
  }
  std::string out;
  out.reserve(size);
  out += '[';
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += ',';
    out += parts[i];
  }
  out += ']';
  return out;
}

}  // namespace corvane::context_detail

namespace corvane {

// Projects with operations applied and hidden events left out, then converts to JSON.
nlohmann::json ContextManager::model_messages(const std::optional<std::string>& system) const {
  return context_detail::to_chat_messages(context_detail::project(*state_, system, true));
}

std::string ContextManager::model_messages_text(const std::optional<std::string>& system) const {
  return context_detail::to_chat_messages_text(context_detail::project(*state_, system, true));
}

// No system message and no operations: every event is projected, hidden ones included.
nlohmann::json ContextManager::raw_messages() const {
  return context_detail::to_chat_messages(context_detail::project(*state_, std::nullopt, false));
}

std::size_t ContextManager::projected_tokens(const std::optional<std::string>& system) const {
  return context_detail::estimate_projection(context_detail::project(*state_, system, true));
}

// Asks the state directly instead of building a projection.
std::size_t ContextManager::projected_tokens_bound(const std::optional<std::string>& system) const {
  return state_->estimate_bound(system);
}

}  // namespace corvane
