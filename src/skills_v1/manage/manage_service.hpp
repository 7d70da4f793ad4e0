#pragma once
// SkillManageService carries out list, get, create, modify and delete over the user and project sources,
// each change a journaled transaction under the source root's cross-process lock; SkillManageDoctor finishes
// or rolls back what a crash interrupted.
#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "src/skills_v1/manage/catalog.hpp"
#include "src/skills_v1/source_roots.hpp"
#include "src/skills_v1/state_files.hpp"

namespace corvane::manage {

struct SkillManageSettings {
  std::optional<SkillSourceRoots> source_roots;  // default_source_roots(workspace) when none
  std::optional<std::filesystem::path> workspace;
  std::optional<std::filesystem::path> state_root;  // ~/.corvane when none
  nlohmann::json audit_context = nlohmann::json::object();
  std::chrono::milliseconds lock_timeout = DEFAULT_LOCK_TIMEOUT;
};

class SkillManageService {
 public:
  explicit SkillManageService(SkillManageSettings settings);

  // Each takes the request object (checked against its record here) and returns the result object, or
  // raises SkillManageError.
  nlohmann::ordered_json list_skills(const nlohmann::ordered_json& request);
  nlohmann::ordered_json get_skill(const nlohmann::ordered_json& request);
  nlohmann::ordered_json create_skill(const nlohmann::ordered_json& request);
  nlohmann::ordered_json modify_skill(const nlohmann::ordered_json& request);
  nlohmann::ordered_json delete_skill(const nlohmann::ordered_json& request);
  // By the request's action.
  nlohmann::ordered_json execute(const nlohmann::ordered_json& request);

  const SkillSourceRoots& roots() const { return roots_; }
  const std::filesystem::path& state_root() const { return state_root_; }
  const std::optional<std::filesystem::path>& workspace() const { return workspace_; }
  bool workspace_available() const { return workspace_available_; }
  std::chrono::milliseconds lock_timeout() const { return lock_timeout_; }

  // The resolved root of a writable source; raises skill_readonly or workspace_required.
  std::filesystem::path writable_root(const std::string& source) const;

 private:
  struct Commit;
  struct Owned;  // a package checked as changeable, with its root lock held
  Owned lock_owned_package(const nlohmann::ordered_json& request, const std::string& verb);
  // From the switch on: the after-switch fail point, the journal, the audit line and the generation.
  nlohmann::ordered_json finish(Commit commit);
  void abort_before_switch(const nlohmann::json& journal, const std::filesystem::path& transaction_dir);
  std::filesystem::path begin_transaction(const std::filesystem::path& root, const std::string& id);
  std::string checked_revision(const nlohmann::ordered_json& request, const std::filesystem::path& package);

  SkillSourceRoots roots_;
  std::optional<std::filesystem::path> workspace_;
  bool workspace_available_ = false;
  std::filesystem::path state_root_;
  nlohmann::json audit_context_;
  std::chrono::milliseconds lock_timeout_;
  std::shared_ptr<SkillCatalog> catalog_;
};

// One report per transaction directory: {"transaction", "status"[, "error"]}.
class SkillManageDoctor {
 public:
  SkillManageDoctor(SkillSourceRoots roots, std::filesystem::path state_root, bool with_project,
                    std::chrono::milliseconds lock_timeout = DEFAULT_LOCK_TIMEOUT);
  // `dry_run` decides and reports without changing anything. `skip_busy` leaves a root whose lock is held
  // elsewhere to the next run instead of raising catalog_busy.
  std::vector<nlohmann::ordered_json> repair(bool dry_run = false, bool skip_busy = false);

 private:
  SkillSourceRoots roots_;
  std::filesystem::path state_root_;
  bool with_project_;
  std::chrono::milliseconds lock_timeout_;
};

// The doctor over the roots of a service for `workspace` (the command line passes the current directory).
std::vector<nlohmann::ordered_json> repair_skill_manage_state(const std::optional<std::filesystem::path>& workspace,
                                                              const std::optional<std::filesystem::path>& state_root,
                                                              const std::optional<SkillSourceRoots>& roots,
                                                              bool dry_run = false);

// `corvane --skill-doctor [--dry-run]`: the doctor over the current directory as workspace; prints
// {"reports": [...]} (or {"error": {...}}) indented on `out`. Exit status 0, 2 when a report needs a person,
// 1 when the doctor could not run.
int run_skill_doctor_command(bool dry_run, std::ostream& out);

// True when a writable root of these roots has a non-empty transaction directory (one stat per root).
bool recovery_pending(const SkillSourceRoots& roots, bool with_project);

// ~/.corvane.
std::filesystem::path default_state_root();

}  // namespace corvane::manage
