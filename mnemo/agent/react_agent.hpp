#pragma once
// The memory agent's loop: ask the model, run the tools it calls, feed the results back, until it
// answers without tool calls or the round limit is reached.
#include <nlohmann/json_fwd.hpp>
#include <stop_token>
#include <string>
#include <vector>

#include "mnemo/agent/agent_tools.hpp"
#include "mnemo/agent/agent_wrapper.hpp"
#include "mnemo/agent/chat_model.hpp"

namespace mnemo {

// The session context is a list of message records: {id, name, role, content: [blocks], created_at,
// metadata}. Blocks: {"type": "text", "text"}, {"type": "thinking", "thinking"},
// {"type": "tool_use", "id", "name", "input"}, {"type": "tool_result", "id", "name", "output", "is_error"}.
nlohmann::json make_message(std::string name, std::string role, std::string text);
// The text of a message record's text blocks, joined by newlines.
std::string message_text(const nlohmann::json& message);
// The OpenAI chat messages for a session context, the system prompt first.
nlohmann::json to_chat_messages(const std::string& system_prompt, const nlohmann::json& context);

// One run of the loop. `sink` (may be null) receives the run as chunks.
struct ReactRun {
  ChatModel* model = nullptr;
  std::string system_prompt;
  std::vector<AgentTool> tools;
  int max_rounds = 20;
  std::stop_token cancel;
  const ChunkSink* sink = nullptr;
  std::string session_id;
  std::string agent_name = "memory_agent";
};

// Runs the loop over `context` (message records, appended to in place) and returns the final
// message record. A model failure throws ChatModelError; cancellation throws std::runtime_error
// "agent reply cancelled". Hitting the round limit sends an `error` chunk "Exceeded max
// iterations" and ends with a message saying so.
nlohmann::json run_react(ReactRun& run, nlohmann::json& context);

// Asks the model once more, over the whole context, to fill `schema` by calling one forced tool;
// returns the arguments of that call (null when the model did not call it).
nlohmann::json request_structured_output(ChatModel& model, const std::string& system_prompt,
                                         const nlohmann::json& context, const nlohmann::json& schema,
                                         std::stop_token cancel);

}  // namespace mnemo
