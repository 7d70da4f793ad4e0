#pragma once
// The agent loop: runs one user turn against the model, executes the tools it asks for, keeps the
// conversation and the system prompt current, and saves the session.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "src/agent/agent_ports.hpp"
#include "src/context.hpp"
#include "src/llm.hpp"
#include "src/tools/tool.hpp"

namespace corvane {

inline constexpr int DEFAULT_MAX_ROUNDS = 256;
inline constexpr std::size_t MAX_SKILL_NOTICES = 100;

struct AgentOptions {
  std::optional<std::string> session_id;
  ToolSet tools;  // the tools offered to the model, in order
  std::int64_t max_context_tokens = DEFAULT_CONTEXT_TOKENS;
  // Defaults to the session's directory when a session id is given; none keeps the context in memory.
  std::optional<std::filesystem::path> session_dir;
  int max_rounds = DEFAULT_MAX_ROUNDS;
  std::optional<std::string> workspace;
  int depth = 0;
  std::string agent_id = "master";
  std::shared_ptr<SkillServicePort> skills;  // null: no skills summary
  std::shared_ptr<SessionSaver> saver;       // null: DefaultSessionSaver
  // A run staged from a session reads that session's canonical directory as well (recall).
  std::optional<std::filesystem::path> source_session_dir;
};

// What the model calls of one turn cost, summed from its responses.
struct TurnUsage {
  int rounds = 0;
  std::int64_t prompt_tokens = 0;
  std::int64_t completion_tokens = 0;
};

// One result of a tool call as the loop stores it.
struct ToolExecution {
  std::string content;
  std::optional<std::string> full_content;
  std::shared_ptr<const nlohmann::ordered_json> metadata;
};

class Agent {
 public:
  // `llm` is shared with sub-agents and must be set.
  Agent(std::shared_ptr<LLM> llm, AgentOptions options);
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Runs one turn and returns the final answer. Throws ChatAborted when cancelled, and the model
  // client's errors, which end the turn after what was stored so far.
  std::string chat(const std::string& user_input, const AgentCallbacks& callbacks = {},
                   const nlohmann::json* extra_params = nullptr);

  // Empties the conversation and saves the session.
  void reset();
  void save();

  // The context's plain message list; assigning replaces the transcript and empties the operations.
  nlohmann::json messages() const;
  void set_messages(const nlohmann::json& messages);

  LLM& llm() { return *llm_; }
  const std::shared_ptr<LLM>& shared_llm() const { return llm_; }
  ContextManager& context() { return context_; }
  const ContextManager& context() const { return context_; }
  const std::optional<std::string>& session_id() const { return options_.session_id; }
  const std::optional<std::string>& workspace() const { return options_.workspace; }
  const ToolSet& tools() const { return options_.tools; }
  int depth() const { return options_.depth; }
  std::int64_t max_context_tokens() const { return options_.max_context_tokens; }
  const std::string& recalled_memory() const { return recalled_memory_; }
  // The usage of the last (or running) turn; read it on the turn's thread.
  const TurnUsage& last_turn_usage() const { return usage_; }
  const std::string& agent_id() const { return options_.agent_id; }
  const std::string& system_prompt() const { return system_prompt_; }
  const std::vector<std::pair<std::string, std::string>>& skill_notices() const { return notices_; }

  void set_recalled_memory(std::string memory);
  // Asks the skill service again; without a session id only when forced.
  void refresh_available_skills(bool force);

 private:
  class Turn;
  friend class Turn;

  void rebuild_system_prompt();
  void handle_metadata(const nlohmann::ordered_json* metadata);
  bool reconcile_skill_state(const std::map<std::string, std::string>& current);
  void set_notice(const std::string& ref, std::string text);
  bool remove_notice(const std::string& ref);
  void trim_notices();
  SkillLoadTracker* skill_tracker() const;

  std::shared_ptr<LLM> llm_;
  AgentOptions options_;
  ContextManager context_;
  std::string recalled_memory_;
  std::optional<std::string> skills_summary_;
  std::vector<std::pair<std::string, std::string>> notices_;  // skill reference -> notice line, oldest first
  std::map<std::string, std::string> skill_states_;           // skill reference -> current revision
  std::string system_prompt_;
  TurnUsage usage_;
};

// "name=value, ..." with each value cut to 40 characters and the whole to 120 ("…" appended).
std::string short_arguments(const nlohmann::json& arguments);

// Compaction's view of a model client: one plain completion. A summary is awaited inside a turn (or
// `/compact`), so it answers to the same cancel test: a cancelled summary throws ChatAborted.
class LlmSummaryModel final : public SummaryModel {
 public:
  explicit LlmSummaryModel(LLM& llm, std::function<bool()> should_cancel = {})
      : llm_(llm), should_cancel_(std::move(should_cancel)) {}
  std::string complete(const nlohmann::json& messages) override;

 private:
  LLM& llm_;
  std::function<bool()> should_cancel_;
};

}  // namespace corvane
