#pragma once
// The tools bound to the agent that owns them: `agent` (a sub-agent for one task),
// `recall_operation_source` (the exact transcript behind a compaction) and `report_files`.
#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "src/agent/agent_ports.hpp"
#include "src/tools/tool.hpp"

namespace corvane {

inline constexpr int SUB_AGENT_MAX_ROUNDS = 64;
inline constexpr std::size_t SUB_AGENT_ANSWER_LIMIT = 5000;
inline constexpr std::size_t SUB_AGENT_ANSWER_HALF = 2500;
inline constexpr std::size_t RECALL_PAGE_LIMIT = 5000;

// Builds the tool set of a sub-agent: the owner's workspace, session, run and deferred registry,
// a deferred context of its own, and no `agent` tool.
using SubAgentToolsFactory = std::function<ToolSet()>;

// Starts a sub-agent with a fresh context for one task and returns its answer. Several calls may
// run at once on the turn's pool threads; the parent and the callbacks are set before a turn and
// only read during it.
class AgentTool final : public Tool, public ParentAgentReceiver, public TurnCallbackReceiver {
 public:
  explicit AgentTool(SubAgentToolsFactory make_sub_tools) : make_sub_tools_(std::move(make_sub_tools)) {}

  std::string name() const override { return "agent"; }
  std::string description() const override;
  nlohmann::json parameters() const override;
  ToolResult execute(const nlohmann::json& arguments, const ToolCallContext& context) override;

  void set_parent(Agent* parent) override { parent_ = parent; }
  void set_turn_callbacks(const AgentCallbacks& callbacks) override { callbacks_ = callbacks; }

  // A fresh set as the next sub-agent gets it.
  ToolSet make_sub_agent_tools() const { return make_sub_tools_(); }

 private:
  SubAgentToolsFactory make_sub_tools_;
  Agent* parent_ = nullptr;
  AgentCallbacks callbacks_;
};

// Pages through the transcript that one compaction operation covered.
class RecallOperationSourceTool final : public Tool, public ContextBoundTool {
 public:
  std::string name() const override { return "recall_operation_source"; }
  std::string description() const override;
  nlohmann::json parameters() const override;
  ToolResult execute(const nlohmann::json& arguments, const ToolCallContext& context) override;

  void bind_context(const ContextManager* context) override { context_ = context; }

 private:
  const ContextManager* context_ = nullptr;
};

// Tells the user about result files through the turn's file-report callback.
class ReportFilesTool final : public Tool, public TurnCallbackReceiver {
 public:
  std::string name() const override { return "report_files"; }
  std::string description() const override;
  nlohmann::json parameters() const override;
  ToolResult execute(const nlohmann::json& arguments, const ToolCallContext& context) override;

  void set_turn_callbacks(const AgentCallbacks& callbacks) override { on_file_report_ = callbacks.on_file_report; }

 private:
  std::function<void(const std::vector<std::string>&, const std::string&)> on_file_report_;
};

// The answer as the parent sees it: over 5000 code points, the first and last 2500 around a marker.
std::string cut_sub_agent_answer(const std::string& answer);

}  // namespace corvane
