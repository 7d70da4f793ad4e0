#pragma once
// How a chat turn appears in the terminal: streamed answer, thinking, tool lines.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <thread>

#include "src/agent/agent_ports.hpp"
#include "src/api/terminal.hpp"

namespace corvane::cli {

// "name=value, ..." with Python-style literals, each value cut to 40 characters, the whole to 80 ("...").
std::string cli_short_arguments(const nlohmann::json& arguments);

// Turns agent callbacks into terminal output for one turn. Safe to call from tool threads.
class ChatView {
 public:
  static constexpr std::chrono::milliseconds FLUSH_INTERVAL{50};
  // Coalesced text held past this many bytes goes to the stream before the interval ends.
  static constexpr std::size_t PENDING_LIMIT = 64 * 1024;

  // While a view lives, a log line first ends the answer line it is writing. A `coalesced` view
  // (for output that is not a terminal) gathers text and writes it out at least every
  // FLUSH_INTERVAL instead of once per token.
  explicit ChatView(Terminal& out, bool coalesced = false);
  ~ChatView();
  ChatView(const ChatView&) = delete;
  ChatView& operator=(const ChatView&) = delete;

  // Callbacks for Agent::chat; `should_cancel` is left for the caller.
  AgentCallbacks callbacks();
  // Ends the turn's output: closes open thinking or streamed lines. True when answer text streamed.
  bool finish();

 private:
  void token(const std::string& text, const std::string& agent_id);
  void thinking(const std::string& text, const std::string& agent_id);
  void tool(const std::string& name, const nlohmann::json& arguments, const std::string& status);
  void new_line();

  // Add text to pending_. These and the three below are called with mutex_ held.
  void emit(std::string_view text, Style style = Style::plain, bool untrusted = false);
  void emit_line(std::string_view text, Style style = Style::plain, bool untrusted = false);
  // Emitted text reaches the stream now, or within FLUSH_INTERVAL when coalesced.
  void written();
  // Hands pending_ to the stream's buffer.
  void drain();
  // Hands pending_ to the stream and the stream's buffer to the file.
  void flush_now();

  Terminal& out_;
  std::mutex mutex_;  // serialises output from the agent's pool threads and the flusher
  bool streamed_ = false;
  bool thinking_shown_ = false;
  bool in_thinking_ = false;
  bool at_line_start_ = true;
  const bool coalesced_;
  bool unflushed_ = false;  // coalesced text waiting in pending_ or the stream's buffer
  // Output not yet handed to the stream: per token, an append here costs far less than a locked
  // stdio write.
  std::string pending_;
  std::condition_variable_any wake_flusher_;
  std::jthread flusher_;  // last: stops before the members it uses go
};

}  // namespace corvane::cli
