#pragma once
// The `skill` tool, which loads one skill's instructions into the conversation, the agent's view
// of the skill service, and the full agent tool set with skills in place.
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>

#include "src/agent/agent_ports.hpp"
#include "src/skills_v1/skill_service.hpp"
#include "src/tools/tool.hpp"

namespace corvane {

// Loads a skill by reference and remembers which revision of it the conversation holds.
class SkillV1Tool final : public Tool, public SkillLoadTracker {
 public:
  SkillV1Tool(const std::optional<std::filesystem::path>& workspace, std::optional<std::string> session_id,
              std::optional<std::string> run_id, SkillServiceSettings settings = {});

  std::string name() const override { return "skill"; }
  std::string description() const override;
  nlohmann::json parameters() const override;
  // Load failures throw SkillError; the agent reports them to the model as a failed call.
  ToolResult execute(const nlohmann::json& arguments, const ToolCallContext& context) override;

  // action "delete" revokes the reference, "create" clears its revocation. Returns whether it was loaded.
  bool invalidate_loaded_skill(const std::string& skill_ref, const std::string& action);
  std::map<std::string, std::string> loaded_skill_revisions() const;
  std::set<std::string> revoked_skill_refs() const;
  void replace_loaded_skill_state(const std::map<std::string, std::string>& loaded,
                                  const std::set<std::string>& revoked);

  // SkillLoadTracker: the agent passes no action here, so the reference is dropped as after a change.
  void invalidate(const std::string& skill_ref, const std::string& action) override {
    invalidate_loaded_skill(skill_ref, action);
  }
  void sync_loaded(const std::map<std::string, std::string>& loaded, const std::set<std::string>& revoked) override {
    replace_loaded_skill_state(loaded, revoked);
  }

 private:
  SkillServiceSettings settings_;
  std::optional<std::string> session_id_;
  std::optional<std::string> run_id_;
  mutable std::recursive_mutex mutex_;  // guards loaded_ and revoked_
  std::map<std::string, std::string> loaded_;
  std::set<std::string> revoked_;
};

// The skill service as the agent loop sees it. The index text of the last snapshot is kept so the
// summary that follows it does not scan every root a second time.
class SkillServiceAdapter final : public SkillServicePort {
 public:
  explicit SkillServiceAdapter(SkillServiceSettings base = {}) : base_(std::move(base)) {}

  AvailableSkillsSnapshot available_skills(const std::optional<std::string>& session_id,
                                           const std::optional<std::string>& workspace) override;
  std::string skills_summary(const std::optional<std::string>& session_id, const std::optional<std::string>& workspace,
                             const AvailableSkillsSnapshot& snapshot) override;
  void append_trace(const std::string& session_id, const nlohmann::json& event) override;

 private:
  SkillServiceSettings settings_for(const std::optional<std::string>& workspace) const;

  SkillServiceSettings base_;
  std::mutex mutex_;  // guards the cached index below
  std::optional<std::string> cached_workspace_;
  SkillRevisionMap cached_revisions_;
  std::optional<std::string> cached_index_;
};

class DeferredToolRegistry;

// The agent's full tool set over `cwd`: the tools layer's set with the skill guards applied, the
// agent-bound tools, and `skill` in its place (before the deferred tools). The `agent` tool builds
// its sub-agents' sets the same way over the same deferred registry (a new one when null).
ToolSet make_agent_tools(const std::optional<std::filesystem::path>& cwd, const std::optional<std::string>& session_id,
                         const std::optional<std::string>& run_id,
                         std::shared_ptr<DeferredToolRegistry> registry = nullptr);

}  // namespace corvane
