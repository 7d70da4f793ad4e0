// The four compaction stages and the summaries and extracts they record.
#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <set>

#include "common/file_lock.hpp"
#include "common/files.hpp"
#include "common/json_util.hpp"
#include "common/strings.hpp"
#include "common/time_format.hpp"
#include "common/utf8.hpp"
#include "src/chat_aborted.hpp"
#include "src/context_internal.hpp"

namespace corvane::context_detail {

using nlohmann::ordered_json;

namespace {

// The system message of every summary request; the flattened events follow it as the user message.
constexpr std::string_view SUMMARY_PROMPT =
    "Compress these transcript events into a concise summary. Preserve: user intent, file paths, tool outcomes, "
    "decisions, errors, and current task state. Drop verbose output.";
// Cap, in characters, on the flattened text sent to the summary model; anything past it is cut
// off, not summarized.
constexpr std::size_t SUMMARY_INPUT_CHARS = 18000;
// Per-event cut of content in the flattened text; records of kind "operation" get
// SUMMARY_RENDER_CHARS instead.
constexpr std::size_t FLATTEN_CHARS = 800;
constexpr std::size_t EXTRACT_LINE_CHARS = 180;
// snip compares against this exact text to tell that the extract found nothing, so it must stay
// what key_information_extract returns.
constexpr std::string_view NO_EXTRACT = "(no extractable context)";

bool is_word(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
bool is_name_char(char c) {
  return is_word(c) || c == '.' || c == '/' || c == '-';
}

// Every file-like name: a run of word characters, ".", "/" and "-", then "." and 1 to 8 word
// characters, matched leftmost and greedily. A linear scan, so hostile output cannot stall it.
void collect_file_names(std::string_view text, std::set<std::string>& names) {
  // Example: in "see x/y.tar.gz now" the run "x/y.tar.gz" has its last qualifying dot before "gz",
  // so the whole run is one name; "a.abcdefghij" gives "a.abcdefgh", since an extension stops
  // after 8 characters and the rest "ij" holds no dot.
  std::size_t i = 0;
  while (i < text.size()) {
    if (!is_name_char(text[i])) {
      ++i;
      continue;
    }
    std::size_t run_end = i;
    while (run_end < text.size() && is_name_char(text[run_end])) ++run_end;
    std::size_t start = i;
    while (start < run_end) {
      std::size_t dot = std::string_view::npos;
      // Scans down from the run's end for the rightmost dot followed by a word character; the d >
      // start bound means a dot at the start itself never begins an extension.
      for (std::size_t d = run_end - 1; d > start; --d) {
        if (text[d] == '.' && d + 1 < run_end && is_word(text[d + 1])) {
          dot = d;
          break;
        }
      }
      if (dot == std::string_view::npos) break;
      std::size_t end = dot + 1;
      while (end < run_end && end - dot <= 8 && is_word(text[end])) ++end;
      names.emplace(text.substr(start, end - start));
      start = end;
    }
    i = run_end;
  }
}

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// Label of an event in flattened and rough extracts: its role, else its tool name, else
// `fallback`.
std::string who_of(const ordered_json& event, std::string_view fallback) {
  const std::string& role = text_field(event, "role");
  if (!role.empty()) return role;
  const std::string& tool = text_field(event, "tool_name");
  return tool.empty() ? std::string(fallback) : tool;
}

// Ids in the order of `events`; an event without a text id contributes an empty string.
ordered_json covers_of(const std::vector<const ContextRecord*>& events) {
  ordered_json covers = ordered_json::array();
  for (const auto* event : events) covers.push_back(text_field(*event, "id"));
  return covers;
}

// Message and tool-result events in view, all but the last `keep`.
std::vector<const ContextRecord*> old_events(const ContextManager::State& state, std::size_t keep) {
  // Order follows the transcript; hidden events, thinking and other kinds never count toward
  // `keep`. Example: 20 visible messages and results with keep 8 give the first 12; with 8 or
  // fewer, none.
  std::vector<const ContextRecord*> out;
  for (std::size_t i = 0; i < state.events.size(); ++i) {
    const EventInfo& info = state.info[i];
    if ((info.kind == EventInfo::Kind::Message || info.kind == EventInfo::Kind::ToolResult) && !info.hidden) {
      out.push_back(&state.events[i]);
    }
  }
  if (out.size() <= keep) return {};
  out.resize(out.size() - keep);
  return out;
}

// The common head of a stage's operation; the estimate after is filled in when it is appended.
ordered_json stage_operation(std::string_view kind, std::string_view level,
                             const std::vector<const ContextRecord*>& events) {
  // boundary_after reads the last element, so `events` must be non-empty; every stage returns
  // early on an empty or too short list before calling this.
  return ordered_json{{"id", new_operation_id()},
                      {"created_at", common::local_time_iso()},
                      {"kind", kind},
                      {"level", level},
                      {"covers", covers_of(events)},
                      {"boundary_after", text_field(*events.back(), "id")}};
}

// Runs the stages over one context's state; each stage records the estimate it was called with as
// the estimate before and returns whether it added an operation.
class Compactor {
 public:
  Compactor(ContextManager::State& state, const std::optional<std::string>& system, SummaryModel* model)
      : state_(state), system_(system), model_(model) {}

  // Projects with operations applied and the system prompt included, so the figure reflects what
  // earlier stages hid or summarized.
  std::size_t estimate() const { return estimate_projection(project(state_, system_, true)); }

  bool microcompact(std::size_t before);
  bool snip(std::size_t before);
  bool collapse(std::size_t before);
  bool hard_compact(std::size_t before);

 private:
  // Covers first, so the estimate after sees the operation; then the line is written.
  const ordered_json& append(ordered_json operation, std::size_t before) {
    // The zero placeholder gives token_estimate_after its place after token_estimate_before in the
    // ordered object, so the later assignment changes only the value.
    operation["token_estimate_before"] = before;
    operation["token_estimate_after"] = 0;
    state_.note_operation(operation);
    state_.operations.push_back(std::move(operation));
    ordered_json& stored = state_.operations.back();
    stored["token_estimate_after"] = estimate();
    if (state_.dir) {
      const auto path = state_.operations_path();
      // The operation is already stored in memory when the line is written, so a throwing write
      // leaves it in `operations` without its log line.
      std::lock_guard lock(common::path_lock(path));
      common::append_line(path, common::dump_json(stored));
    }
    // The reference points into `operations` and holds only until the next push; hard_compact
    // copies the id out before appending again.
    return stored;
  }

  ContextManager::State& state_;
  const std::optional<std::string>& system_;
  SummaryModel* model_;
};

// The line of a micro-compaction summary that stands for one tool result.
std::string microcompact_line(const ContextRecord& event) {
  // The label falls back from tool name to call id to "tool".
  std::string label = text_field(event, "tool_name");
  if (label.empty()) label = text_field(event, "tool_call_id");
  if (label.empty()) label = "tool";
  std::string line = fmt::format("- {} result {}: {}", label, text_field(event, "id"),
                                 one_line(common::utf8_prefix(text_field(event, "content"), MICROCOMPACT_PREVIEW)));
  if (auto artifact = event.find("artifact"); artifact != event.end() && artifact->is_object()) {
    line += fmt::format("\n  artifact: {} path={} chars={}", text_field(*artifact, "ref"),
                        text_field(*artifact, "path"), artifact->value("chars", ordered_json()).dump());
  }
  return line;
}

bool Compactor::microcompact(std::size_t before) {
  std::vector<const ContextRecord*> verbose;
  std::vector<std::string> lines;
  // Only tool results older than the newest 8 visible messages and results qualify.
  for (const auto* event : old_events(state_, 8)) {
    const std::string& content = text_field(*event, "content");
    if (text_field(*event, "kind") != "tool_result" || common::utf8_length(content) <= 800) continue;
    // A result of 800 to 1,000 characters would come back as long as it was, plus its label: only
    // results that the preview shortens are worth compacting (a deliberate departure from
    // compacting every verbose result, which made the view grow).
    std::string line = microcompact_line(*event);
    if (common::utf8_length(line) >= common::utf8_length(content)) continue;
    verbose.push_back(event);
    // Every qualifying result is covered, but the summary lists only the first 12 of them.
    if (lines.size() < 12) lines.push_back(std::move(line));
  }
  if (verbose.empty()) return false;
  ordered_json operation = stage_operation("tool_microcompact", "tool_result", verbose);
  operation["summary"] = common::join(lines, "\n");
  operation["reason"] = "old verbose tool results compacted before conversation summarization";
  append(std::move(operation), before);
  return true;
}

bool Compactor::snip(std::size_t before) {
  // Example: with 20 older events start is 2 and end is max(6, 12) = 12, so events 2 through 11
  // are snipped; with 10, start is 1 and end max(5, 2) = 5, a span of four. The last 8 of `old`
  // and the newest 12 stay.
  const auto old = old_events(state_, 12);
  if (old.size() < 10) return false;
  const std::size_t start = old.size() > 14 ? 2 : 1;
  const std::size_t end = std::min(old.size(), std::max(start + 4, old.size() - 8));
  if (end < start + 4) return false;
  const std::vector<const ContextRecord*> span(old.begin() + static_cast<std::ptrdiff_t>(start),
                                               old.begin() + static_cast<std::ptrdiff_t>(end));
  // Falls back to a rough per-event listing when no file names, errors or decisions were found;
  // the stored extract is cut to SNIP_EXTRACT_CHARS.
  std::string extract = key_information_extract(span);
  if (extract == NO_EXTRACT) extract = rough_extract(span);
  ordered_json operation = stage_operation("snip_span", "span", span);
  operation["extract"] = std::string(common::utf8_prefix(extract, SNIP_EXTRACT_CHARS));
  operation["reason"] = "middle transcript span removed from model projection";
  append(std::move(operation), before);
  return true;
}

bool Compactor::collapse(std::size_t before) {
  // Collapses everything older than the newest 10 visible messages and results, given at least 4,
  // into one summary from the model or the extract.
  const auto old = old_events(state_, 10);
  if (old.size() < 4) return false;
  ordered_json operation = stage_operation("collapse_phase", "phase", old);
  operation["summary"] = summarize_events(old, model_);
  operation["reason"] = "completed old phase collapsed into a typed summary node";
  append(std::move(operation), before);
  return true;
}

// The operations the model still sees, as records a summary can read.
ContextRecords operations_as_records(const ContextManager::State& state) {
  // Starts at the latest retiring node, so operations already folded into an earlier node are not
  // summarized twice; operations that render to nothing are skipped.
  ContextRecords records;
  for (std::size_t i = first_operation_in_view(state); i < state.operations.size(); ++i) {
    const auto& operation = state.operations[i];
    std::string text = render_operation(operation);
    if (text.empty()) continue;
    records.push_back(ordered_json{{"id", text_field(operation, "id")},
                                   {"kind", "operation"},
                                   {"role", text_field(operation, "kind")},
                                   {"content", std::move(text)}});
  }
  return records;
}

bool Compactor::hard_compact(std::size_t before) {
  const auto old = old_events(state_, 6);
  if (old.size() < 4) return false;
  // The new node retires every operation before it, so the model's view no longer grows with each
  // compaction; what those operations told the model goes into the node's summary instead. This
  // departs on purpose from keeping every operation in view: a long session outgrew its budget.
  const ContextRecords retired = operations_as_records(state_);
  std::vector<const ContextRecord*> sources;
  sources.reserve(retired.size() + old.size());
  for (const auto& record : retired) sources.push_back(&record);
  sources.insert(sources.end(), old.begin(), old.end());
  // The summary reads the operations still in view first, then the old events.
  ordered_json node = stage_operation("summary_node", "hard_collapse", old);
  node["summary"] = summarize_events(sources, model_);
  node["reason"] = "hard compact threshold reached";
  node[RETIRES_EARLIER_OPERATIONS] = true;
  // Both operations record the same estimate before; the boundary's estimate after already
  // includes the node.
  const std::string node_id = append(std::move(node), before)["id"].get<std::string>();
  ordered_json boundary = stage_operation("compact_boundary", "hard_collapse", old);
  boundary["summary_node_id"] = node_id;
  boundary["reason"] = "hard compact boundary after summary node";
  append(std::move(boundary), before);
  return true;
}

}  // namespace

std::string flatten_events(const std::vector<const ContextRecord*>& events) {
  std::vector<std::string> lines;
  lines.reserve(events.size());
  for (const auto* event : events) {
    // A retired operation (a summary, most often) is kept as whole as a rendered summary is.
    const std::size_t cut = text_field(*event, "kind") == "operation" ? SUMMARY_RENDER_CHARS : FLATTEN_CHARS;
    // Each line reads "[kind:who] text", with content cut first and then flattened to one line.
    std::string line = fmt::format("[{}:{}] {}", text_field(*event, "kind"), who_of(*event, "event"),
                                   one_line(common::utf8_prefix(text_field(*event, "content"), cut)));
    if (auto artifact = event->find("artifact"); artifact != event->end() && artifact->is_object()) {
      line += " artifact=" + text_field(*artifact, "ref");
    }
    lines.push_back(std::move(line));
  }
  return common::join(lines, "\n");
}

std::string key_information_extract(const std::vector<const ContextRecord*>& events) {
  std::set<std::string> names;
  std::vector<std::string> errors, decisions;
  for (const auto* event : events) {
    const std::string& content = text_field(*event, "content");
    collect_file_names(content, names);
    // Lines are trimmed and each kept line cut to EXTRACT_LINE_CHARS; error words match in any
    // case, decision words only as written, and one line may land in both lists.
    for (const auto& raw : common::split(content, '\n')) {
      const std::string_view line = common::trim(raw);
      if (line.empty()) continue;
      const std::string cut(common::utf8_prefix(line, EXTRACT_LINE_CHARS));
      const std::string lower = common::to_lower_ascii(line);
      if (contains(lower, "error") || contains(lower, "failed") || contains(lower, "traceback")) errors.push_back(cut);
      if (contains(line, "decision") || contains(line, "decided")) decisions.push_back(cut);
    }
  }
  std::vector<std::string> out;
  if (!names.empty()) {
    // std::set keeps names sorted and unique, so the 30 kept are the alphabetically first, not the
    // first seen.
    std::vector<std::string> first(names.begin(), std::next(names.begin(), std::min<std::ptrdiff_t>(30, names.size())));
    out.push_back("Files referenced: " + common::join(first, ", "));
  }
  if (!errors.empty()) {
    // Only the first 8 errors and 8 decisions in event order are kept.
    errors.resize(std::min<std::size_t>(8, errors.size()));
    out.push_back("Errors seen: " + common::join(errors, "; "));
  }
  if (!decisions.empty()) {
    decisions.resize(std::min<std::size_t>(8, decisions.size()));
    out.push_back("Decisions: " + common::join(decisions, "; "));
  }
  return out.empty() ? std::string(NO_EXTRACT) : common::join(out, "\n");
}

std::string rough_extract(const std::vector<const ContextRecord*>& events) {
  std::vector<std::string> lines;
  for (const auto* event : events) {
    // At most 10 lines, one per event whose content is not blank; the label falls back to the
    // event's kind.
    if (lines.size() == 10) break;
    const std::string& content = text_field(*event, "content");
    if (common::trim(content).empty()) continue;
    lines.push_back(fmt::format("- {}: {}: {}", text_field(*event, "id"), who_of(*event, text_field(*event, "kind")),
                                common::utf8_prefix(one_line(content), EXTRACT_LINE_CHARS)));
  }
  // This never returns NO_EXTRACT, so snip always records some text.
  return lines.empty() ? std::string("(span snipped; no text extract)") : common::join(lines, "\n");
}

std::string summarize_events(const std::vector<const ContextRecord*>& events, SummaryModel* model) {
  if (model) {
    const std::string flat = flatten_events(events);
    const nlohmann::json messages = nlohmann::json::array(
        {{{"role", "system"}, {"content", SUMMARY_PROMPT}},
         {{"role", "user"}, {"content", std::string(common::utf8_prefix(flat, SUMMARY_INPUT_CHARS))}}});
    try {
      // The model's answer is returned as given, with no length cap here.
      return model->complete(messages);
    } catch (const ChatAborted&) {
      throw;  // the user's cancel, not a failure of the model: no fallback summary
    } catch (const std::exception& error) {
      logger().warning("summary request failed, using the key-information extract — error={}", error.what());
    } catch (...) {
      logger().warning("summary request failed, using the key-information extract — error=unknown");
    }
  }
  // Reached without a model or after a failed request.
  return key_information_extract(events);
}

}  // namespace corvane::context_detail

namespace corvane {

bool ContextManager::maybe_compress(SummaryModel* model, const std::optional<std::string>& system) {
  const CompactionThresholds limits = thresholds();
  context_detail::Compactor compactor(*state_, system, model);
  using Stage = bool (context_detail::Compactor::*)(std::size_t);
  const std::pair<std::int64_t, Stage> stages[] = {
      {limits.microcompact, &context_detail::Compactor::microcompact},
      {limits.snip, &context_detail::Compactor::snip},
      {limits.collapse, &context_detail::Compactor::collapse},
      {limits.hard, &context_detail::Compactor::hard_compact},
  };
  // Most rounds are far below every threshold: the kept bound says so without a pass over the
  // whole transcript, and nothing would have run.
  if (static_cast<std::int64_t>(projected_tokens_bound(system)) <= limits.microcompact) return false;
  bool changed = false;
  // The full estimate is taken only once the kept bound passes the first threshold.
  std::size_t current = compactor.estimate();
  // Stages run in a fixed order, each only while the current estimate exceeds its own threshold;
  // re-estimating after a stage lets its reduction keep later stages from running.
  for (const auto& [threshold, stage] : stages) {
    if (static_cast<std::int64_t>(current) <= threshold) continue;
    // A stage that returns false leaves `current` unchanged, so the next stage compares the same
    // number.
    if ((compactor.*stage)(current)) {
      changed = true;
      current = compactor.estimate();
    }
  }
  // A ChatAborted from summarize_events leaves before this, with the operations of stages that had
  // already finished still recorded.
  return changed;
}

}  // namespace corvane
