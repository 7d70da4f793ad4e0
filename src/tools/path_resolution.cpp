/*
 * Turns a path string from the model into the path a tool acts on, applying the WSL mapping before
 * home expansion. When canonicalisation fails, the path is only normalised lexically, so symbolic
 * links are not followed in that case.
 */
#include "src/tools/path_resolution.hpp"

#include "common/env.hpp"
#include "src/path_mapping.hpp"

namespace corvane {

namespace fs = std::filesystem;

std::string expand_home(const std::string& path) {
  if (path == "~") return common::home_dir().string();
  if (path.rfind("~/", 0) == 0) return (common::home_dir() / path.substr(2)).string();
  return path;
}

fs::path resolve_tool_path(const std::string& given, const std::optional<fs::path>& cwd) {
  fs::path path = expand_home(windows_to_wsl_path(given));
  if (path.is_relative()) path = (cwd ? *cwd : fs::current_path()) / path;
  std::error_code ec;
  fs::path canonical = fs::weakly_canonical(path, ec);
  if (ec) return path.lexically_normal();
  return canonical;
}

}  // namespace corvane
