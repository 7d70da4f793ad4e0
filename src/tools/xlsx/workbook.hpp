#pragma once
// Reading .xlsx workbooks: the sheet list from the small parts, then each sheet's rows streamed
// without building a tree, with shared strings, dates by number format and cached formula values.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "src/tools/xlsx/cell.hpp"

namespace corvane::xlsx {

class Package;

// One worksheet as the workbook lists it.
struct SheetEntry {
  std::string name;
  std::string part;    // its part in the package, e.g. "xl/worksheets/sheet1.xml"
  std::string rel_id;  // its relationship id in the workbook
};

// The cells a sheet holds: the largest row and column (1-based) of any cell element, styled empty
// cells included, as spreadsheet programs count a sheet's used size; 1 x 1 for an empty sheet.
struct SheetExtent {
  std::uint32_t max_row = 1;
  std::uint32_t max_column = 1;
  std::uint32_t last_row_element = 0;  // number of the last row element, empty or not
  bool a1_has_value = false;
  // The used range the sheet itself records (its dimension element); 0 when it records none.
  std::uint32_t recorded_rows = 0;
  std::uint32_t recorded_columns = 0;
};

// Receives one row: its 1-based number and its cells by 0-based column (only up to the last cell
// present). Returns false to stop reading. May throw to end the read with that exception.
using RowSink = std::function<bool(std::uint32_t row, std::vector<Cell>& cells)>;

// An opened workbook; reads go through its package, one at a time.
class Workbook {
 public:
  explicit Workbook(const std::filesystem::path& path, const ReadLimits& limits = {});
  ~Workbook();
  Workbook(const Workbook&) = delete;
  Workbook& operator=(const Workbook&) = delete;

  const std::vector<SheetEntry>& sheets() const { return sheets_; }
  const SheetEntry* find_sheet(std::string_view name) const;
  bool date1904() const { return date1904_; }
  const std::string& workbook_part() const { return workbook_part_; }
  Package& package() { return *package_; }

  // Streams the rows of `sheet` in order; `should_stop` is polled now and then and ends the read
  // early when true. Rows past `cells_until_row` are only measured: the sink never sees them.
  // Returns the extent of the cells read.
  SheetExtent read_rows(const SheetEntry& sheet, const RowSink& sink, const std::function<bool()>& should_stop = {},
                        std::uint32_t cells_until_row = MAX_ROWS);

 private:
  void load_shared_strings();

  std::unique_ptr<Package> package_;
  std::vector<SheetEntry> sheets_;
  std::string workbook_part_;
  std::string shared_strings_part_;
  bool date1904_ = false;
  // Per cell style index: 0 a plain number, 1 a date, 2 a time of day.
  std::vector<std::uint8_t> style_kinds_;
  bool shared_strings_loaded_ = false;
  std::string shared_text_;                    // all shared strings, back to back
  std::vector<std::uint64_t> shared_offsets_;  // start of string i; one extra end offset
};

// The 0-based column of a column name ("A" -> 0, "AB" -> 27); -1 when not a column.
int column_index(std::string_view letters);
// The column name of a 0-based index.
std::string column_name(std::uint32_t index);

}  // namespace corvane::xlsx
