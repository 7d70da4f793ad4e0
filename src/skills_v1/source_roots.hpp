#pragma once
// Where skill packages come from: one directory per source.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane {

struct SkillSourceRoots {
  std::filesystem::path builtin;
  std::filesystem::path marketplace;
  std::filesystem::path connector;
  std::filesystem::path user;
  std::filesystem::path project;

  // (source, directory) in the order project, user, connector, marketplace, builtin.
  std::vector<std::pair<std::string, std::filesystem::path>> as_items() const;
};

// The source roots for a workspace (none: the application root stands in for it).
SkillSourceRoots default_source_roots(const std::optional<std::filesystem::path>& workspace);

// As above with explicit roots (tests use a temporary application root and home).
SkillSourceRoots source_roots_for(const std::optional<std::filesystem::path>& workspace,
                                  const std::filesystem::path& app_root, const std::filesystem::path& home,
                                  bool connectors_enabled);

// True when `dir` holds a file named SKILL.md at any depth (symlinked directories are not entered).
bool holds_skill_file(const std::filesystem::path& dir);

// "connector" and "marketplace": packages at any depth below the root, each in a namespace.
bool is_nested_source(std::string_view source);

// `path` made absolute with symlinks resolved as far as it exists.
std::filesystem::path resolved_path(const std::filesystem::path& path);

// True when `path` equals `root` or lies below it, compared by component.
bool is_within(const std::filesystem::path& path, const std::filesystem::path& root);

}  // namespace corvane
