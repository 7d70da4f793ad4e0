/*
 * Defines the three spreadsheet tools offered to the model and the lookup of the engine that does
 * their work. Each execute reads its arguments through the typed readers, resolves the path
 * against the configured working directory, and calls the engine obtained from a plug-in slot. The
 * reading tools share read_workbook for not-found, cancellation and error handling. The write tool
 * first asks the write guard and records the changed file after a successful write.
 */
#include "src/tools/xlsx/excel_tools.hpp"

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <system_error>

#include "common/plugin.hpp"
#include "src/chat_aborted.hpp"
#include "src/tools/changed_files.hpp"
#include "src/tools/path_resolution.hpp"
#include "src/tools/xlsx/engine.hpp"

// Defined only where the plug-in's static library is linked in.
extern "C" const corvane::xlsx::Engine* corvane_xlsx_plugin() __attribute__((weak));

namespace corvane {

// The slot is a function-local static, built on first use. Where the static library is not linked
// in, the weak factory's address is null.
const xlsx::Engine& xlsx::engine() {
  static common::plugin::Slot<Engine> slot("xlsx", "corvane_xlsx_plugin", &corvane_xlsx_plugin);
  std::string error;
  const Engine* loaded = slot.get(error);
  // The engine is looked up inside each tool's try block, so this runtime_error comes back to the
  // model as "Error: ..." text.
  if (!loaded) throw std::runtime_error("Spreadsheet engine is not available: " + error);
  return *loaded;
}

namespace {

namespace fs = std::filesystem;

nlohmann::json string_property(const char* description) {
  return {{"type", "string"}, {"description", description}};
}

// An explicit null counts as absent here too.
std::optional<bool> boolean_argument(const nlohmann::json& arguments, const char* name) {
  const auto it = arguments.find(name);
  if (it == arguments.end() || it->is_null()) return std::nullopt;
  if (!it->is_boolean()) throw ToolArgumentError(std::string("argument '") + name + "' must be a boolean");
  return it->get<bool>();
}

// One non-string element refuses the whole list with a single message. An empty array gives an
// empty list, not nullopt.
std::optional<std::vector<std::string>> string_list_argument(const nlohmann::json& arguments, const char* name) {
  const auto it = arguments.find(name);
  if (it == arguments.end() || it->is_null()) return std::nullopt;
  const std::string message = std::string("argument '") + name + "' must be an array of strings";
  if (!it->is_array()) throw ToolArgumentError(message);
  std::vector<std::string> out;
  for (const auto& item : *it) {
    if (!item.is_string()) throw ToolArgumentError(message);
    out.push_back(item.get<std::string>());
  }
  return out;
}

// A reading tool's work on the resolved workbook: "not found" for a missing file, "Error: " and the
// message for any failure, ChatAborted when the user cancelled while the sheet streamed.
ToolResult read_workbook(const std::string& file_path, const std::optional<fs::path>& cwd,
                         const ToolCallContext& context,
                         const std::function<std::string(const fs::path&, const std::function<bool()>&)>& read) {
  try {
    // A throw from path resolution is caught below like any other failure.
    const fs::path path = resolve_tool_path(file_path, cwd);
    std::error_code ec;
    // The error_code overload does not throw, and a failed check also reads as not found.
    if (!fs::exists(path, ec)) return ToolResult("Error: " + file_path + " not found");
    std::function<bool()> stop;
    // stop stays empty when the context has no cancel check. Otherwise it polls the context by
    // reference, which is valid because read runs within this call.
    if (context.should_cancel) stop = [&context] { return context.cancelled(); };
    std::string answer = read(path, stop);
    // Checked after the read, so a cancellation during it ends in ChatAborted rather than an
    // answer.
    if (context.cancelled()) throw ChatAborted();
    return ToolResult(std::move(answer));
  } catch (const ChatAborted&) {
    throw;
  } catch (const std::exception& e) {
    return ToolResult(std::string("Error: ") + e.what());
  }
}

}  // namespace

std::string InspectExcelTool::description() const {
  return "Inspect an Excel workbook. Returns sheet names, dimensions (rows × columns), and a small cell preview so "
         "you understand the layout before deeper analysis.";
}

nlohmann::json InspectExcelTool::parameters() const {
  return {{"type", "object"},
          {"properties",
           {{"file_path", string_property("Path to the .xlsx file")},
            {"sample_rows", {{"type", "integer"}, {"description", "Number of preview rows per sheet (default 5)"}}}}},
          {"required", {"file_path"}}};
}

ToolResult InspectExcelTool::execute(const nlohmann::json& arguments, const ToolCallContext& context) {
  const std::string file_path = required_string_argument(arguments, "file_path");
  const std::int64_t sample_rows = integer_argument(arguments, "sample_rows").value_or(5);
  // Clamped to 1..100000 before the cast to int, so 0 or a negative value gives one row and a huge
  // value cannot overflow.
  const int rows = static_cast<int>(std::clamp<std::int64_t>(sample_rows, 1, 100000));
  return read_workbook(file_path, options_.cwd, context, [rows](const fs::path& path, const auto& stop) {
    return xlsx::engine().inspect(path, rows, stop);
  });
}

std::string QueryExcelTool::description() const {
  return "Query tabular data in one sheet of an Excel workbook (first row = column names): select columns, filter "
         "rows with a query expression such as amount > 1000 and status == \"open\" (put column names with spaces in "
         "backquotes, e.g. `unit price` >= 5; also in [...], not in [...], and/or/not), sort by a column, and get "
         "the rows as a table, JSON or CSV.";
}

nlohmann::json QueryExcelTool::parameters() const {
  return {
      {"type", "object"},
      {"properties",
       {{"file_path", string_property("Path to the .xlsx file")},
        {"sheet_name", string_property("Sheet to read (default: the first sheet)")},
        {"columns",
         {{"type", "array"},
          {"items", {{"type", "string"}}},
          {"description", "Columns to return, in this order (default: all)"}}},
        {"filter_expr", string_property("Query expression selecting rows, e.g. amount > 1000 and status == \"open\"")},
        {"sort_by", string_property("Column to sort by")},
        {"ascending", {{"type", "boolean"}, {"description", "Sort ascending (default true)"}}},
        {"limit", {{"type", "integer"}, {"description", "Max rows to return (default 20, max 500)"}}},
        {"output_format",
         {{"type", "string"}, {"enum", {"table", "json", "csv"}}, {"description", "Output format (default table)"}}}}},
      {"required", {"file_path"}}};
}

ToolResult QueryExcelTool::execute(const nlohmann::json& arguments, const ToolCallContext& context) {
  const std::string file_path = required_string_argument(arguments, "file_path");
  xlsx::SheetQuery query;
  query.sheet_name = string_argument(arguments, "sheet_name");
  query.columns = string_list_argument(arguments, "columns");
  query.filter = string_argument(arguments, "filter_expr");
  query.sort_by = string_argument(arguments, "sort_by");
  query.ascending = boolean_argument(arguments, "ascending").value_or(true);
  // limit and output_format are passed on here without range or enum checks.
  query.limit = integer_argument(arguments, "limit").value_or(20);
  query.output_format = string_argument(arguments, "output_format").value_or("table");
  // An empty filter or sort is what a model sends for "none".
  if (query.filter && query.filter->find_first_not_of(" \t\r\n") == std::string::npos) query.filter.reset();
  // Only an exactly empty sort_by counts as none, while a filter made only of whitespace also
  // counts as none.
  if (query.sort_by && query.sort_by->empty()) query.sort_by.reset();
  // query is captured by reference; the lambda runs inside read_workbook before execute returns.
  return read_workbook(file_path, options_.cwd, context, [&query](const fs::path& path, const auto& stop) {
    return xlsx::engine().query(path, query, stop);
  });
}

std::string WriteExcelTool::description() const {
  return "Write rows to a sheet of an .xlsx workbook. rows_json is a JSON array of objects; the keys become the "
         "header row. mode: replace (write the sheet anew, keeping the workbook's other sheets), append (add the rows "
         "below the existing ones) or new_sheet (add a sheet; fails if it exists). A cell given as "
         "{\"formula\": \"SUM(B2:B9)\"} is written as a formula; other texts are written as text. Save generated "
         "files under ./outputs/ unless the user asked for another place.";
}

nlohmann::json WriteExcelTool::parameters() const {
  return {{"type", "object"},
          {"properties",
           {{"file_path", string_property("Path of the .xlsx file to write")},
            {"sheet_name", string_property("Sheet to write")},
            {"rows_json", string_property("JSON array of row objects, e.g. [{\"name\": \"a\", \"amount\": 5}]")},
            {"mode",
             {{"type", "string"},
              {"enum", {"replace", "append", "new_sheet"}},
              {"description", "replace (default), append or new_sheet"}}}}},
          {"required", {"file_path", "sheet_name", "rows_json"}}};
}

// Unlike the reading tools, this one takes no cancel check and does not test whether the file
// exists.
ToolResult WriteExcelTool::execute(const nlohmann::json& arguments, const ToolCallContext&) {
  const std::string file_path = required_string_argument(arguments, "file_path");
  const std::string sheet_name = required_string_argument(arguments, "sheet_name");
  // Read outside the try, so a wrongly typed argument leaves execute as ToolArgumentError instead
  // of being caught below.
  const std::string rows_json = required_string_argument(arguments, "rows_json");
  const std::string mode = string_argument(arguments, "mode").value_or("replace");
  try {
    const fs::path path = resolve_tool_path(file_path, options_.cwd);
    // The guard is asked before the engine touches the file, and its refusal text becomes the
    // result.
    if (auto refusal = options_.write_guard->refusal(path)) return ToolResult(*refusal);
    std::string answer = xlsx::engine().write(path, sheet_name, rows_json, mode);
    // Recorded only after the write returns; a throw skips it.
    record_changed_file(path);
    return ToolResult(std::move(answer));
  } catch (const std::system_error& e) {
    const auto code = e.code();
    if (code == std::errc::permission_denied || code == std::errc::operation_not_permitted ||
        code == std::errc::read_only_file_system) {
      return ToolResult("Error: permission denied: " + file_path);
    }
    return ToolResult(std::string("Error: ") + e.what());
  } catch (const std::exception& e) {
    return ToolResult(std::string("Error: ") + e.what());
  }
}

}  // namespace corvane
