/*
 * Declares one user turn of an Agent as a set of private steps that share the agent, the callbacks
 * and the text state of the turn. The tool-execution helpers are defined in agent_tools.cpp and
 * reached through execute_tool_round. agent_ and callbacks_ are references bound at construction,
 * so whatever they name must outlive the turn.
 */
#pragma once
// One user turn of an Agent (internal to the agent loop).
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "src/agent/agent.hpp"

namespace corvane {

class Agent::Turn {
 public:
  Turn(Agent& agent, const AgentCallbacks& callbacks, const nlohmann::json* extra_params);
  std::string run(const std::string& user_input);

 private:
  bool cancelled() const;
  void compact();
  LLMResponse call_model(const nlohmann::json& extra_messages, bool with_tools, bool with_extra_params,
                         bool with_thinking);
  // Marked noreturn: callers write no code after it in the same branch and rely on it never coming
  // back.
  [[noreturn]] void abort(const std::string& partial, const std::string& thinking);
  void store_thinking(const std::string& thinking);
  void store_assistant(const std::string& text, const nlohmann::json* tool_calls = nullptr,
                       const std::optional<std::string>& reasoning = std::nullopt);
  std::string finish_with(const std::string& answer);
  std::optional<std::string> run_round(int round, LLMResponse response);
  std::string answer_without_tools(int round, const LLMResponse& response, const std::string& answer);
  void execute_tool_round(const LLMResponse& response, const std::string& content);
  std::string max_rounds_summary();

  // Tool execution (agent_tools.cpp).
  ToolExecution execute_call(const ToolCall& call);
  ToolExecution execute_with_events(const ToolCall& call);
  std::vector<ToolExecution> execute_serial(const std::vector<ToolCall>& calls);
  std::vector<ToolExecution> execute_parallel(const std::vector<ToolCall>& calls);
  void notify_tool(const ToolCall& call, const char* status);
  void store_result(const ToolCall& call, const ToolExecution& result);
  Tool* find_tool(const std::string& name) const;

  Agent& agent_;
  // Read from pool threads during parallel batches, through on_tool and the should_cancel copied
  // into each call's context.
  const AgentCallbacks& callbacks_;
  const nlohmann::json* extra_params_;
  // Handed only to tools whose requires_run_context() is true.
  std::string tool_run_id_;
  std::string accumulated_;  // answer text carried over from cut-off responses
  bool stand_in_ = false;    // accumulated_ stands in for the current response's content
  LlmSummaryModel summary_model_;
};

}  // namespace corvane
