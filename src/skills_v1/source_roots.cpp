#include "src/skills_v1/source_roots.hpp"

#include "common/env.hpp"
#include "src/build_profile.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// Deep enough for any real package tree; a bound keeps a hostile tree from costing a full walk.
constexpr int kMaxScanDepth = 12;

bool holds_skill_file_at(const fs::path& dir, int depth) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const auto status = it->symlink_status(ec);
    if (ec) continue;
    if (fs::is_regular_file(status) && it->path().filename() == "SKILL.md") return true;
    if (fs::is_directory(status) && depth < kMaxScanDepth && holds_skill_file_at(it->path(), depth + 1)) return true;
  }
  return false;
}

}  // namespace

std::vector<std::pair<std::string, fs::path>> SkillSourceRoots::as_items() const {
  return {{"project", project}, {"user", user}, {"connector", connector}, {"marketplace", marketplace},
          {"builtin", builtin}};
}

bool holds_skill_file(const fs::path& dir) {
  std::error_code ec;
  return fs::is_directory(dir, ec) && holds_skill_file_at(dir, 0);
}

fs::path resolved_path(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) absolute = path;
  fs::path resolved = fs::weakly_canonical(absolute, ec);
  return ec ? absolute.lexically_normal() : resolved;
}

bool is_within(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

SkillSourceRoots source_roots_for(const std::optional<fs::path>& workspace, const fs::path& app_root,
                                  const fs::path& home, bool connectors_enabled) {
  SkillSourceRoots roots;
  roots.builtin = app_root / "skill";
  for (const fs::path& candidate : {app_root / "skill", app_root / "resources" / "builtin-skills"}) {
    if (holds_skill_file(candidate)) {
      roots.builtin = candidate;
      break;
    }
  }
  roots.marketplace = home / ".corvane" / "plugins" / "marketplaces";
  if (connectors_enabled) {
    const std::vector<fs::path> candidates = {home / ".corvane" / "connectors" / "providers",
                                              app_root / "resources" / "connectors" / "providers",
                                              app_root / "connectors" / "providers"};
    roots.connector = candidates.front();
    for (const auto& candidate : candidates) {
      if (holds_skill_file(candidate)) {
        roots.connector = candidate;
        break;
      }
    }
  } else {
    roots.connector = app_root / "resources" / "connectors" / "providers";
  }
  roots.user = home / ".corvane" / "skills";
  roots.project = (workspace ? resolved_path(*workspace) : app_root) / ".corvane" / "skills";
  return roots;
}

SkillSourceRoots default_source_roots(const std::optional<fs::path>& workspace) {
  return source_roots_for(workspace, common::application_root(), common::home_dir(), connectors_enabled());
}

}  // namespace corvane
