#pragma once
// `skill_manage`: the deferred tool through which the model lists, inspects, creates, modifies and
// soft-deletes skill packages. Registration also finishes what an interrupted change left behind.
#include <filesystem>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "src/tools/tool.hpp"

namespace corvane {

class DeferredToolRegistry;

namespace manage {
class SkillManageService;
}

class SkillManageTool final : public Tool {
 public:
  // `service` is owned by the tool; `recovery_reports` are what registration's repair found.
  SkillManageTool(std::shared_ptr<manage::SkillManageService> service, std::optional<std::filesystem::path> workspace,
                  std::filesystem::path state_root, std::optional<std::string> session_id,
                  std::optional<std::string> run_id, std::vector<nlohmann::ordered_json> recovery_reports);

  std::string name() const override { return "skill_manage"; }
  std::string description() const override;
  nlohmann::json parameters() const override;
  ToolResult execute(const nlohmann::json& arguments, const ToolCallContext& context) override;

  const std::vector<nlohmann::ordered_json>& recovery_reports() const { return recovery_reports_; }
  bool bound_to(const std::optional<std::filesystem::path>& workspace, const std::filesystem::path& state_root,
                const std::optional<std::string>& session_id, const std::optional<std::string>& run_id) const;

 private:
  std::shared_ptr<manage::SkillManageService> service_;
  std::optional<std::filesystem::path> workspace_;
  std::filesystem::path state_root_;
  std::optional<std::string> session_id_;
  std::optional<std::string> run_id_;
  std::vector<nlohmann::ordered_json> recovery_reports_;
};

// The tool registered in (or already bound to) `registry`. Throws std::runtime_error when the registry's
// "skill_manage" is bound to another workspace, state root, session or run, or is another tool.
// With `run_recovery`, interrupted transactions are repaired first, but never at the cost of the caller:
// only a directory check per root unless something is pending, and a busy root is left for next time.
std::shared_ptr<SkillManageTool> register_skill_manage_tool(const std::shared_ptr<DeferredToolRegistry>& registry,
                                                            const std::optional<std::filesystem::path>& workspace,
                                                            const std::optional<std::string>& session_id,
                                                            const std::optional<std::string>& run_id,
                                                            const std::optional<std::filesystem::path>& state_root,
                                                            bool run_recovery = true);

// Puts `skill_manage` into ALL_TOOLS' registry, over the default state root without a workspace and
// without recovery (an agent's own registration repairs). Each program mode calls it once at start;
// a second call does nothing. False when it could not be registered; the program goes on without it.
bool register_default_skill_manage();

nlohmann::json skill_manage_parameters();

}  // namespace corvane
