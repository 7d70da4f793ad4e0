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

  // While a view lives, a log line first ends the answer line it is writing. A `coalesced` view
  // (for output that is not a terminal) leaves text in the stream's buffer and writes it out at
  // least every FLUSH_INTERVAL instead of once per token.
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

  // Written text reaches the stream now, or within FLUSH_INTERVAL when coalesced. Holds mutex_.
  void written();

  Terminal& out_;
  std::mutex mutex_;  // serialises output from the agent's pool threads and the flusher
  bool streamed_ = false;
  bool thinking_shown_ = false;
  bool in_thinking_ = false;
  bool at_line_start_ = true;
  const bool coalesced_;
  bool unflushed_ = false;  // coalesced text waiting in the stream's buffer
  std::condition_variable_any wake_flusher_;
  std::jthread flusher_;  // last: stops before the members it uses go
};

}  // namespace corvane::cli
