/*
 * Builds two PathGuard checks for the generic file tools. The first refuses reads of any file
 * named SKILL.md, ignoring ASCII case, that lies under the skill source roots or is reached
 * through a package linked into them. The second refuses writes anywhere under the user and
 * workspace skill roots. Both compare resolved paths, so each guard resolves its roots once at
 * construction, and skill_guarded_ports puts one of each into a ToolSetPorts for a workspace.
 */
#include "src/skills_v1/file_guards.hpp"

#include "common/env.hpp"
#include "common/strings.hpp"
#include "src/skills_v1/skill_packages.hpp"
#include "src/skills_v1/source_roots.hpp"

namespace corvane {

namespace fs = std::filesystem;

// Roots are resolved here once, so every later check compares a resolved path with resolved roots.
SkillDocumentGuard::SkillDocumentGuard(std::vector<fs::path> roots) {
  for (auto& root : roots) roots_.push_back(resolved_path(root));
}

std::shared_ptr<SkillDocumentGuard> SkillDocumentGuard::for_workspace(const std::optional<fs::path>& workspace) {
  std::vector<fs::path> roots;
  for (auto& [source, dir] : default_source_roots(workspace).as_items()) roots.push_back(dir);
  return std::make_shared<SkillDocumentGuard>(std::move(roots));
}

bool SkillDocumentGuard::blocks(const fs::path& path) const {
  const fs::path resolved = resolved_path(path);
  // Any other file name passes at once, so only SKILL.md paths pay for the walk below; "Skill.MD"
  // is caught as well.
  if (common::to_lower_ascii(resolved.filename().string()) != "skill.md") return false;
  for (const auto& root : roots_) {
    if (is_within(resolved, root)) return true;
  }
  // A package linked into a root is a skill package wherever it really lies.
  for (const auto& root : roots_) {
    // Lists each root's package files and compares their resolved targets, which means a directory
    // read on every check of a SKILL.md lying outside the roots.
    for (const fs::path& file : flat_skill_files(root)) {
      if (resolved_path(file) == resolved) return true;
    }
  }
  return false;
}

std::optional<std::string> SkillDocumentGuard::error_message(const fs::path& path) const {
  if (!blocks(path)) return std::nullopt;
  return "Error: direct access to SKILL.md through generic file tools is blocked. Use the skill tool to load the Skill "
         "Package; after loading, referenced files under references, scripts, or assets remain available through "
         "generic tools.";
}

SkillPackageWriteGuard::SkillPackageWriteGuard(fs::path user_root, fs::path project_root)
    : user_root_(resolved_path(user_root)), project_root_(resolved_path(project_root)) {}

std::shared_ptr<SkillPackageWriteGuard> SkillPackageWriteGuard::for_workspace(
    const std::optional<fs::path>& workspace) {
  std::error_code ec;
  // If the current directory cannot be read, ec is set and base is empty, which leaves a relative
  // project root.
  const fs::path base = workspace ? *workspace : fs::current_path(ec);
  return std::make_shared<SkillPackageWriteGuard>(common::home_dir() / ".corvane" / "skills",
                                                  base / ".corvane" / "skills");
}

std::optional<fs::path> SkillPackageWriteGuard::blocked_root(const fs::path& path) const {
  const fs::path resolved = resolved_path(path);
  // The user root is tried first, so a path under both roots is reported against the user root.
  for (const auto& root : {user_root_, project_root_}) {
    if (is_within(resolved, root)) return root;
  }
  return std::nullopt;
}

std::optional<std::string> SkillPackageWriteGuard::error_message(const fs::path& path) const {
  const auto root = blocked_root(path);
  if (!root) return std::nullopt;
  return "Error: direct writes under Skill root '" + root->string() +
         "' are blocked. Use tool_search to load skill_manage, then call defer_execute_tool so ownership, revision, "
         "transaction, and audit checks are preserved.";
}

ToolSetPorts skill_guarded_ports(const std::optional<fs::path>& workspace) {
  ToolSetPorts ports;
  ports.document_guard = SkillDocumentGuard::for_workspace(workspace);
  ports.write_guard = SkillPackageWriteGuard::for_workspace(workspace);
  return ports;
}

}  // namespace corvane
