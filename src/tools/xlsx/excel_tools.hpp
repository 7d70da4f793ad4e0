#pragma once
// inspect_excel, query_excel and write_excel: the model's access to .xlsx workbooks.
#include <filesystem>
#include <memory>
#include <optional>

#include "src/tools/guards.hpp"
#include "src/tools/tool.hpp"

namespace corvane {

// What the spreadsheet tools share: the working directory and the write guard of their tool set.
struct ExcelToolOptions {
  std::optional<std::filesystem::path> cwd;  // relative paths join it; absent: the process's directory
  std::shared_ptr<const PathGuard> write_guard = std::make_shared<AllowAllPaths>();
};

// Sheets, used sizes and a preview of a workbook.
class InspectExcelTool final : public Tool {
 public:
  explicit InspectExcelTool(ExcelToolOptions options = {}) : options_(std::move(options)) {}
  std::string name() const override { return "inspect_excel"; }
  std::string description() const override;
  nlohmann::json parameters() const override;
  ToolResult execute(const nlohmann::json& arguments, const ToolCallContext& context) override;

 private:
  ExcelToolOptions options_;
};

// One sheet as a table: filtered, narrowed, sorted, as a text table, JSON or CSV.
class QueryExcelTool final : public Tool {
 public:
  explicit QueryExcelTool(ExcelToolOptions options = {}) : options_(std::move(options)) {}
  std::string name() const override { return "query_excel"; }
  std::string description() const override;
  nlohmann::json parameters() const override;
  ToolResult execute(const nlohmann::json& arguments, const ToolCallContext& context) override;

 private:
  ExcelToolOptions options_;
};

// Rows given as JSON written into a sheet (replace, append or new_sheet).
class WriteExcelTool final : public Tool {
 public:
  explicit WriteExcelTool(ExcelToolOptions options = {}) : options_(std::move(options)) {}
  std::string name() const override { return "write_excel"; }
  std::string description() const override;
  nlohmann::json parameters() const override;
  ToolResult execute(const nlohmann::json& arguments, const ToolCallContext& context) override;

 private:
  ExcelToolOptions options_;
};

}  // namespace corvane
