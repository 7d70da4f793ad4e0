#pragma once
// The memory agent as a component: a small reasoning-and-acting loop over the `as_llm` chat model,
// with engine jobs as tools and sessions kept under the workspace's memory-session directory.
#include <atomic>
#include <functional>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <stop_token>
#include <string>
#include <vector>

#include "mnemo/core/base_component.hpp"
#include "mnemo/schema/records.hpp"

namespace mnemo {

class BaseAsLLM;
class ComponentRegistry;

// What a reply gives back. `structured_output` is null unless an output schema was asked for and
// the model filled it.
struct AgentReply {
  std::string session_id;
  JsonValue last_message;  // the final message as a mapping (role, content blocks, ...)
  std::string result;      // the final message's text, trimmed
  JsonValue structured_output;
  nlohmann::json to_json() const;  // {session_id, last_message, result[, structured_output]}
};

// Receives chunks while a streamed reply runs; answering false stops the reply at the next chance.
using ChunkSink = std::function<bool(const StreamChunk& chunk)>;

// Base of agent wrappers. The configuration keys are default options of every call; a call's
// options override them. Options both wrappers understand: `system_prompt`, `job_tools` (job names
// offered as tools), `skills` ("all", a name or a list of names under <workspace>/skills/),
// `output_schema` (a JSON schema), `tool_context_id` (passed to every job-tool call), `session_id`.
class BaseAgentWrapper : public BaseComponent {
 public:
  static constexpr ComponentEnum component_type = ComponentEnum::agent_wrapper;
  BaseAgentWrapper(const ComponentConfig& config, ApplicationContext* app_context, std::string class_name);
  ComponentEnum type() const override { return component_type; }

  // Runs the agent to completion on `input` (a text, or a message mapping). Configuration errors
  // (bad session ids, unknown job tools, no model) throw std::runtime_error; model failures throw
  // ChatModelError. `cancel` ends the run at the next model chunk or between tool calls.
  virtual AgentReply reply(const nlohmann::json& input, const nlohmann::json& options, std::stop_token cancel) = 0;
  // As reply, and every step of the run goes to `sink` as a StreamChunk carrying the session id.
  virtual AgentReply reply_stream(const nlohmann::json& input, const nlohmann::json& options, const ChunkSink& sink,
                                  std::stop_token cancel) = 0;

  void set_system_prompt(std::string prompt);
  void add_job_tools(const std::vector<std::string>& names);  // appends
  void add_skills(const std::vector<std::string>& names);
  void set_output_schema(const nlohmann::json& schema);

 protected:
  // The configuration's options, then the defaults set through the setters, then `call`'s.
  nlohmann::json merged_options(const nlohmann::json& call) const;

 private:
  mutable std::mutex defaults_mutex_;  // guards defaults_ (setters may race with calls)
  JsonValue defaults_;
};

// The agent-framework wrapper (backend `agent_framework`). Settings: `as_llm` (adapter name,
// default "default"), `session_retention_days` (10), `builtin_tools` (opt-in list of "bash",
// "write_file", "edit_file"; by default the agent gets only read-only `glob`, `grep`, `read_file`
// confined to the workspace, plus the job tools), `max_rounds` (20 model calls per reply).
// Call options beyond the base ones: `resume`, `fork_session`, `tool_defaults` (job name to default
// arguments, under the model's own), `permission_mode` (accepted; the tool set above is what
// confines the agent).
class AsAgentWrapper : public BaseAgentWrapper {
 public:
  AsAgentWrapper(const ComponentConfig& config, ApplicationContext* app_context);

  AgentReply reply(const nlohmann::json& input, const nlohmann::json& options, std::stop_token cancel) override;
  AgentReply reply_stream(const nlohmann::json& input, const nlohmann::json& options, const ChunkSink& sink,
                          std::stop_token cancel) override;

  // The directory holding this wrapper's session files: <workspace>/<mem_session_dir>/agent_framework.
  std::filesystem::path session_directory() const;

 private:
  AgentReply run(const nlohmann::json& input, const nlohmann::json& options, const ChunkSink* sink,
                 std::stop_token cancel);
  void prune_sessions_once();

  Dep<BaseAsLLM> llm_;
  double retention_days_ = 10;
  int max_rounds_ = 20;
  std::vector<std::string> builtin_tools_;
  std::atomic<bool> pruned_{false};
};

void register_builtin_agent(ComponentRegistry& registry);

}  // namespace mnemo
