#pragma once
// glob and grep: how the model looks around the file tree.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "src/tools/guards.hpp"
#include "src/tools/tool.hpp"

namespace corvane {

// Construction inputs of the search tools.
struct SearchToolOptions {
  std::optional<std::filesystem::path> cwd;
  std::shared_ptr<const PathGuard> read_guard = std::make_shared<AllowAllPaths>();
  std::uint32_t match_limit = 1'000'000;  // grep: backtracking steps per line before it counts as no match
};

// Lists files and directories that match a glob pattern.
class GlobTool final : public Tool {
 public:
  explicit GlobTool(SearchToolOptions options = {}) : options_(std::move(options)) {}
  std::string name() const override { return "glob"; }
  std::string description() const override;
  nlohmann::json parameters() const override;
  ToolResult execute(const nlohmann::json& arguments, const ToolCallContext& context) override;

 private:
  SearchToolOptions options_;
};

// Searches file contents with a regular expression.
class GrepTool final : public Tool {
 public:
  explicit GrepTool(SearchToolOptions options = {}) : options_(std::move(options)) {}
  std::string name() const override { return "grep"; }
  std::string description() const override;
  nlohmann::json parameters() const override;
  ToolResult execute(const nlohmann::json& arguments, const ToolCallContext& context) override;

 private:
  SearchToolOptions options_;
};

// Every path below `base` that matches `pattern` ("**" spans any number of directory levels;
// hidden entries included). Directory symlinks are followed, but no directory is entered twice.
std::vector<std::filesystem::path> glob_paths(const std::filesystem::path& base, const std::string& pattern);

}  // namespace corvane
