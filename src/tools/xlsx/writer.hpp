#pragma once
// write_excel: rows given as JSON written into a sheet. A new file is made by libxlsxwriter; an
// existing workbook is patched so that only the parts the change touches are rewritten and every
// other part (styles, other sheets, drawings) is copied byte for byte.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "src/tools/xlsx/cell.hpp"
#include "src/tools/xlsx/rows_json.hpp"

namespace corvane::xlsx {

// Writes `rows_json` into `sheet_name` of the workbook at `path` in `mode` ("replace", "append",
// "new_sheet") and answers the tool's sentence. Throws XlsxError with the message for the model.
// The file is replaced through a temporary sibling and a rename, keeping its mode.
std::string write_workbook(const std::filesystem::path& path, const std::string& sheet_name,
                           const std::string& rows_json, const std::string& mode, const ReadLimits& limits = {});

// Throws XlsxError when Excel would refuse `name` as a sheet name.
void check_sheet_name(const std::string& name);

// Sheet names compare without regard to ASCII case, as Excel compares them.
bool same_sheet_name(const std::string& a, const std::string& b);

// <row> elements for `rows` from row `first_row` (1-based), the header row first when asked;
// `prefix` is the namespace prefix of the sheet's elements ("" or "x:").
std::string rows_xml(const RowsJson& rows, bool header, std::uint32_t first_row, const std::string& prefix);

// A whole worksheet part holding `rows` with their header row.
std::string worksheet_xml(const RowsJson& rows);

// A new workbook file at `path` with one sheet holding `rows` and their header row.
void write_new_workbook(const std::filesystem::path& path, const std::string& sheet_name, const RowsJson& rows);

// Longest text Excel keeps in one cell.
inline constexpr std::size_t MAX_CELL_CHARS = 32767;

}  // namespace corvane::xlsx
