/*
 * Renders one chat turn's agent callbacks as terminal text. Each callback takes mutex_, appends
 * styled text to pending_ through emit, and then either flushes at once or, in a coalesced view,
 * wakes a flusher thread that writes the gathered text. at_line_start_ and in_thinking_ decide
 * where newlines go, so answer, thinking and tool lines never share a line. finish closes the turn
 * and resets the per-turn flags.
 */
#include "src/api/chat_view.hpp"

#include <nlohmann/json.hpp>

#include "common/strings.hpp"
#include "common/utf8.hpp"
#include "src/logging.hpp"

namespace corvane::cli {
namespace {

// Texts as single-quoted literals with escapes, so a newline in an argument never breaks the tool line.
std::string python_literal(const nlohmann::json& value) {
  if (value.is_string()) {
    std::string out = "'";
    for (char c : value.get_ref<const std::string&>()) {
      switch (c) {
        case '\\':
          out += "\\\\";
          break;
        case '\'':
          out += "\\'";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out += c;
      }
    }
    return out + "'";
  }
  // Booleans and null take Python spelling; numbers, arrays and objects stay as JSON text.
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  if (value.is_null()) return "None";
  return value.dump();
}

}  // namespace

std::string cli_short_arguments(const nlohmann::json& arguments) {
  std::vector<std::string> parts;
  if (arguments.is_object()) {
    for (const auto& [name, value] : arguments.items()) {
      // The cut comes after quoting, so a string longer than 38 characters loses its closing
      // quote.
      parts.push_back(name + "=" + std::string(common::utf8_prefix(python_literal(value), 40)));
    }
  }
  const std::string joined = common::join(parts, ", ");
  // For example, parts joining to 95 characters print as their first 80 plus "...".
  if (common::utf8_length(joined) <= 80) return joined;
  return std::string(common::utf8_prefix(joined, 80)) + "...";
}

ChatView::ChatView(Terminal& out, bool coalesced) : out_(out), coalesced_(coalesced) {
  // The hook ends a half-written answer line and flushes, so a log line starts on a line of its
  // own.
  set_before_log_line([this] {
    std::lock_guard guard(mutex_);
    if (!at_line_start_) new_line();
    flush_now();
  });
  if (!coalesced_) return;
  // A piped answer of many small tokens cost one write each; this gathers them, and the wait
  // bounds how long a reader of the pipe waits for text that has arrived.
  flusher_ = std::jthread([this](std::stop_token stop) {
    std::unique_lock lock(mutex_);
    // The outer wait sleeps until written() sets unflushed_. The inner wait has a predicate that
    // is never true, so it returns only at FLUSH_INTERVAL or on stop, and every token arriving
    // meanwhile goes out in one flush.
    while (wake_flusher_.wait(lock, stop, [this] { return unflushed_; })) {
      wake_flusher_.wait_for(lock, stop, FLUSH_INTERVAL, [] { return false; });
      flush_now();
    }
  });
}

ChatView::~ChatView() {
  // The hook is cleared first so a log line cannot reach a view being destroyed. The flusher stops
  // before the final flush so no text is left behind.
  set_before_log_line({});
  if (flusher_.joinable()) {
    flusher_.request_stop();
    flusher_.join();
  }
  std::lock_guard guard(mutex_);
  flush_now();
}

void ChatView::emit(std::string_view text, Style style, bool untrusted) {
  out_.render(pending_, text, style, untrusted);
}

void ChatView::emit_line(std::string_view text, Style style, bool untrusted) {
  emit(text, style, untrusted);
  pending_ += '\n';
}

void ChatView::drain() {
  if (pending_.empty()) return;
  out_.write_rendered(pending_);
  pending_.clear();
}

void ChatView::flush_now() {
  drain();
  out_.flush();
  unflushed_ = false;
}

void ChatView::written() {
  if (!coalesced_) {
    flush_now();
    return;
  }
  // Above PENDING_LIMIT the text moves to the stream's buffer, but the file write still waits for
  // the flusher.
  if (pending_.size() >= PENDING_LIMIT) drain();
  // The flusher is woken only on the change from flushed to unflushed; later tokens before the
  // flush just append.
  if (!unflushed_) {
    unflushed_ = true;
    wake_flusher_.notify_one();
  }
}

AgentCallbacks ChatView::callbacks() {
  AgentCallbacks callbacks;
  callbacks.on_token = [this](const std::string& text, const std::string& id) { token(text, id); };
  callbacks.on_thinking = [this](const std::string& text, const std::string& id) { thinking(text, id); };
  callbacks.on_tool = [this](const std::string& name, const nlohmann::json& arguments, const std::string& status,
                             const std::string&) { tool(name, arguments, status); };
  return callbacks;
}

void ChatView::new_line() {
  if (!at_line_start_) pending_ += '\n';
  at_line_start_ = true;
}

void ChatView::token(const std::string& text, const std::string& agent_id) {
  std::lock_guard guard(mutex_);
  if (in_thinking_) {
    new_line();
    in_thinking_ = false;
  }
  // Sub-agent tokens are dimmed so they stand apart from the master's answer.
  emit(text, agent_id == "master" ? Style::plain : Style::dim, /*untrusted=*/true);
  // An empty token leaves the line state as it was.
  if (!text.empty()) at_line_start_ = text.back() == '\n';
  streamed_ = true;
  written();
}

void ChatView::thinking(const std::string& text, const std::string& agent_id) {
  std::lock_guard guard(mutex_);
  // The label appears once per turn, until finish clears thinking_shown_.
  if (!thinking_shown_) {
    new_line();
    const std::string label = agent_id == "master" ? "Thinking..." : "[sub-agent:" + agent_id + "] Thinking...";
    emit_line(label, Style::dim_italic);
    thinking_shown_ = true;
  }
  in_thinking_ = true;
  emit(text, Style::dim_italic, /*untrusted=*/true);
  if (!text.empty()) at_line_start_ = text.back() == '\n';
  written();
}

void ChatView::tool(const std::string& name, const nlohmann::json& arguments, const std::string& status) {
  if (status != "start") return;
  std::lock_guard guard(mutex_);
  new_line();
  in_thinking_ = false;
  if (name == "agent") {
    emit_line("> agent", Style::bold, true);
    const std::string task = arguments.is_object() && arguments.contains("task") && arguments["task"].is_string()
                                 ? arguments["task"].get<std::string>()
                                 : "";
    emit_line("  task: " + task, Style::plain, true);
  } else if (name.rfind("[sub-agent:", 0) == 0 && name.find("] ") != std::string::npos) {
    const auto close = name.find("] ");
    emit_line(
        "> [" + name.substr(1, close - 1) + "] " + name.substr(close + 2) + "(" + cli_short_arguments(arguments) + ")",
        Style::dim, true);
  } else {
    emit_line("> " + name + "(" + cli_short_arguments(arguments) + ")", Style::dim, true);
  }
  // Tool lines are flushed at once, even in a coalesced view.
  flush_now();
}

bool ChatView::finish() {
  std::lock_guard guard(mutex_);
  new_line();
  flush_now();
  const bool streamed = streamed_;
  // at_line_start_ needs no reset, as new_line above left it true.
  streamed_ = thinking_shown_ = in_thinking_ = false;
  return streamed;
}

}  // namespace corvane::cli
