#pragma once
// Small interfaces through which the agent loop reaches layers built above it (skills, sub-agents,
// session storage); each is owned here so those layers depend on the agent, not the reverse.
#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "src/context.hpp"

namespace corvane {

class Agent;

// The callbacks of one turn; every one is optional. Tool and token callbacks may be called from pool
// threads at once, so they must be safe to call concurrently.
struct AgentCallbacks {
  std::function<void(const std::string& text, const std::string& agent_id)> on_token;
  std::function<void(const std::string& text, const std::string& agent_id)> on_thinking;
  std::function<void(const std::string& name, const nlohmann::json& arguments, const std::string& status,
                     const std::string& tool_call_id)>
      on_tool;
  std::function<void(const std::string& agent_id, const std::string& task, const std::string& parent_tool_call_id)>
      on_agent_start;
  std::function<void(const std::string& agent_id, const std::string& parent_tool_call_id)> on_agent_end;
  std::function<void(const std::vector<std::string>& paths, const std::string& description)> on_file_report;
  std::function<void(const std::string& text, const std::string& agent_id)> on_assistant_message;
  std::function<bool()> should_cancel;
};

// The skills a session may use right now, as the skill service reports them.
struct AvailableSkillsSnapshot {
  std::vector<std::string> names;
  std::map<std::string, std::string> revisions;  // skill reference -> content revision
};

// What the agent needs of the skill service.
class SkillServicePort {
 public:
  virtual ~SkillServicePort() = default;
  virtual AvailableSkillsSnapshot available_skills(const std::optional<std::string>& session_id,
                                                   const std::optional<std::string>& workspace) = 0;
  // The session's agent-context summary with a session id, else the summary built from the items.
  virtual std::string skills_summary(const std::optional<std::string>& session_id,
                                     const std::optional<std::string>& workspace,
                                     const AvailableSkillsSnapshot& snapshot) = 0;
  virtual void append_trace(const std::string& session_id, const nlohmann::json& event) = 0;
};

// Implemented by the `skill` tool: the loaded-skill bookkeeping the agent keeps in step with changes.
class SkillLoadTracker {
 public:
  virtual ~SkillLoadTracker() = default;
  // `action` is the mutation that made the loaded instructions stale: "create", "delete" or "modify".
  virtual void invalidate(const std::string& skill_ref, const std::string& action) = 0;
  // Skills still loaded (reference -> loaded revision) and the references revoked since.
  virtual void sync_loaded(const std::map<std::string, std::string>& loaded, const std::set<std::string>& revoked) = 0;
};

// Implemented by tools that need the turn's callbacks (the sub-agent and report-files tools).
class TurnCallbackReceiver {
 public:
  virtual ~TurnCallbackReceiver() = default;
  virtual void set_turn_callbacks(const AgentCallbacks& callbacks) = 0;
};

// Implemented by the sub-agent tool: the agent that owns it.
class ParentAgentReceiver {
 public:
  virtual ~ParentAgentReceiver() = default;
  virtual void set_parent(Agent* parent) = 0;
};

// Implemented by the context-recall tool: the context it reads.
class ContextBoundTool {
 public:
  virtual ~ContextBoundTool() = default;
  virtual void bind_context(const ContextManager* context) = 0;
};

// Where the agent saves its session after a turn; the server points workers at a staging directory.
class SessionSaver {
 public:
  virtual ~SessionSaver() = default;
  virtual void save(const ContextRecords& events, const ContextRecords& operations, const std::string& model,
                    const std::string& session_id, const std::optional<std::string>& workspace) = 0;
};

// Saves under ~/.corvane/sessions/<id>.
class DefaultSessionSaver final : public SessionSaver {
 public:
  // `logs_appended`: the agent's context appends its transcript and operations to that very
  // directory as they happen, so a save makes them durable and writes the metadata instead of
  // writing every event out again.
  explicit DefaultSessionSaver(bool logs_appended = false) : logs_appended_(logs_appended) {}
  void save(const ContextRecords& events, const ContextRecords& operations, const std::string& model,
            const std::string& session_id, const std::optional<std::string>& workspace) override;

 private:
  bool logs_appended_;
};

}  // namespace corvane
