#pragma once
// Keeps the generic file tools away from skill packages: SKILL.md files are read only through the
// `skill` tool, and packages are changed only through skill management.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "src/tools/guards.hpp"
#include "src/tools/registry.hpp"

namespace corvane {

// Hides every SKILL.md inside the five skill source roots from read_file, glob and grep.
class SkillDocumentGuard final : public PathGuard {
 public:
  explicit SkillDocumentGuard(std::vector<std::filesystem::path> roots);
  static std::shared_ptr<SkillDocumentGuard> for_workspace(const std::optional<std::filesystem::path>& workspace);

  bool blocks(const std::filesystem::path& path) const;
  std::optional<std::string> error_message(const std::filesystem::path& path) const;
  std::optional<std::string> refusal(const std::filesystem::path& resolved) const override { return error_message(resolved); }
  const std::vector<std::filesystem::path>& roots() const { return roots_; }

 private:
  std::vector<std::filesystem::path> roots_;
};

// Refuses generic writes below the user's and the workspace's skill roots.
class SkillPackageWriteGuard final : public PathGuard {
 public:
  SkillPackageWriteGuard(std::filesystem::path user_root, std::filesystem::path project_root);
  // With no workspace the current directory takes its place.
  static std::shared_ptr<SkillPackageWriteGuard> for_workspace(const std::optional<std::filesystem::path>& workspace);

  std::optional<std::filesystem::path> blocked_root(const std::filesystem::path& path) const;
  std::optional<std::string> error_message(const std::filesystem::path& path) const;
  std::optional<std::string> refusal(const std::filesystem::path& resolved) const override { return error_message(resolved); }

 private:
  std::filesystem::path user_root_;
  std::filesystem::path project_root_;
};

// Tool-set checks with both skill guards for a workspace.
ToolSetPorts skill_guarded_ports(const std::optional<std::filesystem::path>& workspace);

}  // namespace corvane
