/*
 * Exposes SkillManageService as the deferred tool skill_manage and keeps at most one such tool per
 * registry. Registration resolves the workspace and state root, builds the service with an agent
 * audit context, can run start-up crash recovery, registers the tool, and records the
 * registry-to-tool pair in a process-wide map under a mutex. A later registration on the same
 * registry gets the recorded tool back only if it is bound to the same workspace, state root,
 * session and run; otherwise it throws. Tool calls go straight to the service's execute, and
 * SkillManageError is turned into a failure result.
 */
#include "src/skills_v1/manage/manage_tool.hpp"

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "common/hash.hpp"
#include "common/json_util.hpp"
#include "src/logging.hpp"
#include "src/skills_v1/manage/manage_service.hpp"
#include "src/skills_v1/manage/requests.hpp"
#include "src/skills_v1/skill_records.hpp"
#include "src/tools/deferred/registry.hpp"
#include "src/tools/registry.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

// Start-up recovery waits this long for a root another process holds, then leaves it for the next start.
constexpr std::chrono::milliseconds kStartupLockTimeout{200};

// Both pointers are weak, so the map keeps neither object alive. A destroyed registry's entry is
// pruned on the next registration.
struct Binding {
  std::weak_ptr<DeferredToolRegistry> registry;
  std::weak_ptr<SkillManageTool> tool;
};

// Which SkillManageTool each registry holds: a registry hands out copies of definitions, not the tool.
std::mutex& bindings_mutex() {
  // Function-local statics are built on first use, so they exist before any registration that runs
  // during static initialisation.
  static std::mutex mutex;
  return mutex;
}
std::map<const DeferredToolRegistry*, Binding>& bindings() {  // owned by bindings_mutex()
  static std::map<const DeferredToolRegistry*, Binding> map;
  return map;
}

// recovery_pending comes first, so the usual case costs one stat per root. When work is pending,
// the doctor runs with the short time-out and skip_busy set, leaving a root held elsewhere for a
// later run. Without a workspace the project root is left out.
std::vector<ojson> startup_recovery(const manage::SkillManageService& service) {
  if (!manage::recovery_pending(service.roots(), service.workspace_available())) return {};
  try {
    manage::SkillManageDoctor doctor(service.roots(), service.state_root(), service.workspace_available(),
                                     kStartupLockTimeout);
    return doctor.repair(false, true);
  } catch (const std::exception& e) {
    // A chat never fails for the sake of recovery; the doctor or the next start tries again.
    get_logger("skills_v1.manage").warning("skill repair at start failed — error={}", e.what());
    return {};
  }
}

}  // namespace

SkillManageTool::SkillManageTool(std::shared_ptr<manage::SkillManageService> service, std::optional<fs::path> workspace,
                                 fs::path state_root, std::optional<std::string> session_id,
                                 std::optional<std::string> run_id, std::vector<ojson> recovery_reports)
    : service_(std::move(service)),
      workspace_(std::move(workspace)),
      state_root_(std::move(state_root)),
      session_id_(std::move(session_id)),
      run_id_(std::move(run_id)),
      recovery_reports_(std::move(recovery_reports)) {}

std::string SkillManageTool::description() const {
  return "List, inspect, create, modify, or soft-delete local Skill Packages. Only user/project skills with "
         "agent_created: true are mutable. This tool does not load skills, install runtimes, or control connectors.";
}

nlohmann::json SkillManageTool::parameters() const {
  return manage::skill_manage_parameters();
}

// A SkillManageError becomes {success: false, error: ...}; any other exception reaches the caller.
// The result is serialised once for content and full_content, and the ordered object is kept as
// metadata.
ToolResult SkillManageTool::execute(const nlohmann::json& arguments, const ToolCallContext& /*context*/) {
  ojson result;
  try {
    result = service_->execute(ojson(arguments));
  } catch (const SkillManageError& e) {
    result = {{"success", false}, {"error", e.to_json()}};
  }
  ToolResult out(common::dump_json(nlohmann::json(result)));
  out.full_content = out.content;
  out.metadata = std::make_shared<const ojson>(std::move(result));
  return out;
}

// Compares paths exactly as stored, so callers must pass resolved paths, as
// register_skill_manage_tool does.
bool SkillManageTool::bound_to(const std::optional<fs::path>& workspace, const fs::path& state_root,
                               const std::optional<std::string>& session_id,
                               const std::optional<std::string>& run_id) const {
  return workspace_ == workspace && state_root_ == state_root && session_id_ == session_id && run_id_ == run_id;
}

std::shared_ptr<SkillManageTool> register_skill_manage_tool(const std::shared_ptr<DeferredToolRegistry>& registry,
                                                            const std::optional<fs::path>& workspace,
                                                            const std::optional<std::string>& session_id,
                                                            const std::optional<std::string>& run_id,
                                                            const std::optional<fs::path>& state_root,
                                                            bool run_recovery) {
  // Both paths are resolved before the binding check and the service, so two spellings of one
  // directory bind to the same tool.
  const std::optional<fs::path> resolved_workspace =
      workspace ? std::optional<fs::path>(resolved_path(*workspace)) : std::nullopt;
  const fs::path resolved_state = resolved_path(state_root.value_or(manage::default_state_root()));
  // The lock spans lookup through recording, so two threads cannot both register a tool on one
  // registry.
  std::lock_guard lock(bindings_mutex());
  if (registry->get("skill_manage")) {
    const auto it = bindings().find(registry.get());
    std::shared_ptr<SkillManageTool> tool;
    // If the registry at this address was destroyed and the address reused, lock() no longer
    // matches, so the existing tool is treated as foreign.
    if (it != bindings().end() && it->second.registry.lock() == registry) tool = it->second.tool.lock();
    if (!tool) throw std::runtime_error("Deferred registry already contains a non-SkillManage 'skill_manage' tool");
    if (!tool->bound_to(resolved_workspace, resolved_state, session_id, run_id)) {
      throw std::runtime_error("Deferred registry skill_manage is bound to a different execution context");
    }
    return tool;
  }
  manage::SkillManageSettings settings;
  settings.workspace = resolved_workspace;
  settings.state_root = resolved_state;
  // workspace_hash is the first 24 hex characters of the SHA-256 of the resolved workspace path,
  // the same form manage::project_hash produces.
  settings.audit_context = {
      {"actor", "agent"},
      {"caller", "skill_manage"},
      {"session_id", session_id ? nlohmann::json(*session_id) : nlohmann::json()},
      {"run_id", run_id ? nlohmann::json(*run_id) : nlohmann::json()},
      {"workspace_hash", resolved_workspace
                             ? nlohmann::json(common::sha256_hex(resolved_workspace->string()).substr(0, 24))
                             : nlohmann::json()}};
  auto service = std::make_shared<manage::SkillManageService>(std::move(settings));
  // Recovery runs while bindings_mutex is held, so other registrations wait for it; its reports
  // are kept on the tool.
  std::vector<ojson> reports = run_recovery ? startup_recovery(*service) : std::vector<ojson>{};
  auto tool = std::make_shared<SkillManageTool>(std::move(service), resolved_workspace, resolved_state, session_id,
                                                run_id, std::move(reports));
  registry->register_tool(tool, {"skill", "manage", "create", "modify", "delete"});
  // Entries whose registry has been destroyed are pruned before this one is added.
  for (auto it = bindings().begin(); it != bindings().end();) {
    it = it->second.registry.expired() ? bindings().erase(it) : std::next(it);
  }
  bindings()[registry.get()] = {registry, tool};
  return tool;
}

bool register_default_skill_manage() {
  try {
    // Registers with no workspace, session or run, the default state root and no start-up
    // recovery. A failure is logged and reported as false instead of thrown.
    register_skill_manage_tool(all_tools_registry(), std::nullopt, std::nullopt, std::nullopt, std::nullopt, false);
    return true;
  } catch (const std::exception& e) {
    get_logger("skills_v1.manage").warning("skill_manage not registered in the default tools — error={}", e.what());
    return false;
  }
}

nlohmann::json skill_manage_parameters() {
  return manage::skill_manage_parameters();
}

}  // namespace corvane
