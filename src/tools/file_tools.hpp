#pragma once
// read_file, write_file and edit_file: the model's access to text files.
#include <filesystem>
#include <memory>
#include <optional>

#include "src/tools/guards.hpp"
#include "src/tools/tool.hpp"

namespace corvane {

// What the file tools share: the working directory and the guards of their tool set.
struct FileToolOptions {
  std::optional<std::filesystem::path> cwd;  // relative paths join it; absent: the process's directory
  std::shared_ptr<const PathGuard> read_guard = std::make_shared<AllowAllPaths>();
  std::shared_ptr<const PathGuard> write_guard = std::make_shared<AllowAllPaths>();
  Platform platform = host_platform();  // write_file writes CR LF on Windows
};

// Reads a text file with line numbers.
class ReadFileTool final : public Tool {
 public:
  explicit ReadFileTool(FileToolOptions options = {}) : options_(std::move(options)) {}
  std::string name() const override { return "read_file"; }
  std::string description() const override;
  nlohmann::json parameters() const override;
  ToolResult execute(const nlohmann::json& arguments, const ToolCallContext& context) override;

 private:
  FileToolOptions options_;
};

// Creates or replaces a whole file.
class WriteFileTool final : public Tool {
 public:
  explicit WriteFileTool(FileToolOptions options = {}) : options_(std::move(options)) {}
  std::string name() const override { return "write_file"; }
  std::string description() const override;
  nlohmann::json parameters() const override;
  ToolResult execute(const nlohmann::json& arguments, const ToolCallContext& context) override;

 private:
  FileToolOptions options_;
};

// Replaces one exact occurrence of a text in a file, keeping its encoding, mark and newlines.
class EditFileTool final : public Tool {
 public:
  explicit EditFileTool(FileToolOptions options = {}) : options_(std::move(options)) {}
  std::string name() const override { return "edit_file"; }
  std::string description() const override;
  nlohmann::json parameters() const override;
  ToolResult execute(const nlohmann::json& arguments, const ToolCallContext& context) override;

 private:
  FileToolOptions options_;
};

// The read_file listing of decoded text: numbered lines from `offset` (1-based), at most `limit`.
std::string format_numbered_lines(const std::string& text, std::int64_t offset, std::int64_t limit);

}  // namespace corvane
