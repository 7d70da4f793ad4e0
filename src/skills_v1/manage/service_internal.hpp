#pragma once
// Pieces shared by the service's action files; not part of the management API.
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "src/skills_v1/manage/manage_rules.hpp"
#include "src/skills_v1/manage/manage_service.hpp"
#include "src/skills_v1/manage/manage_state.hpp"

namespace corvane::manage::detail {

namespace fs = std::filesystem;

// What finishing a committed mutation needs.
struct CommitState {
  nlohmann::json journal;
  fs::path transaction_dir;
  fs::path root;
  std::optional<fs::path> project_status;
};

nlohmann::ordered_json mutation_result(const nlohmann::json& journal, const std::vector<std::string>& warnings,
                                       bool recovery_pending, const std::optional<long long>& generation);
// The package directories of a root (not the management directories), by name.
std::vector<fs::path> package_dirs(const fs::path& root);
std::string compact_utc_time();
void write_status(const fs::path& path, const std::string& state, const std::string& revision);

}  // namespace corvane::manage::detail

namespace corvane::manage {
struct SkillManageService::Commit : detail::CommitState {};

struct SkillManageService::Owned {
  std::string reference;
  SkillRef ref;
  std::filesystem::path root;
  std::string id;
  std::unique_ptr<ScopedLock> lock;
  CatalogEntry entry;
  std::string old_revision;
};
}  // namespace corvane::manage
