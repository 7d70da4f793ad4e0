#pragma once
// What inspect_excel and query_excel answer: a workbook's sheets with a preview, and one sheet read
// as a table (first row the column names), filtered, narrowed, sorted and formatted while it streams.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "src/tools/xlsx/cell.hpp"

namespace corvane::xlsx {

// The inspect_excel answer: JSON with the sheets, their used sizes and the first `sample_rows`
// rows (at most 10 cells each) as text. Throws XlsxError.
std::string inspect_workbook(const std::filesystem::path& path, int sample_rows,
                             const std::function<bool()>& should_stop = {}, const ReadLimits& limits = {});

// A query of one sheet; absent fields are not applied.
struct SheetQuery {
  std::optional<std::string> sheet_name;  // else the first sheet
  std::optional<std::vector<std::string>> columns;
  std::optional<std::string> filter;
  std::optional<std::string> sort_by;
  bool ascending = true;
  std::int64_t limit = 20;              // clamped to 1..500
  std::string output_format = "table";  // "table", "json" or "csv"
};

// The query_excel answer: "Rows matched: m / n", the columns, and the rows in the asked format.
// Throws XlsxError.
std::string query_workbook(const std::filesystem::path& path, const SheetQuery& query,
                           const std::function<bool()>& should_stop = {}, const ReadLimits& limits = {});

// The column names of a header row: empty names become "Unnamed: <n>" and repeats "name.1".
std::vector<std::string> column_names(const std::vector<Cell>& header, std::size_t width);

// RFC 4180 field quoting: quoted when it holds a comma, a quote or a line break.
std::string csv_field(std::string_view text);

// The text table: cells padded to their column's width and joined by " | ", a rule after the header.
std::string text_table(const std::vector<std::string>& header, const std::vector<std::vector<std::string>>& rows);

}  // namespace corvane::xlsx
