#pragma once
// Cell values of a workbook as the spreadsheet tools see them, the read limits and the error type.
#include <cstdint>
#include <stdexcept>
#include <string>

namespace corvane::xlsx {

// A workbook that cannot be read or written; its message follows "Error: " in a tool's answer.
class XlsxError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class CellKind : std::uint8_t { empty, number, text, boolean, date, error };

// One cell: its kind, its value and the text shown for it.
struct Cell {
  CellKind kind = CellKind::empty;
  // number: the value; boolean: 0 or 1; date: days since 1899-12-30 with the time as the fraction,
  // whatever the workbook's date system, so dates of two workbooks compare.
  double number = 0;
  std::string text;  // the displayed text; empty for an empty cell

  bool missing() const { return kind == CellKind::empty; }
};

// Bounds on what one read may cost. A workbook is a zip of XML parts: a small archive can inflate
// to gigabytes and a sheet can claim millions of cells, so every read is capped.
struct ReadLimits {
  std::uint64_t max_file_bytes = 1ull << 30;         // the .xlsx file itself
  std::uint64_t max_part_bytes = 1ull << 30;         // one part, inflated
  std::uint64_t max_total_bytes = 3ull << 30;        // all parts of one read, inflated
  std::uint64_t max_small_part_bytes = 32ull << 20;  // workbook, relationships, styles: read whole
  std::uint64_t max_shared_string_bytes = 512ull << 20;
  std::uint64_t max_cells = 30'000'000;  // per sheet
  // A part that inflates more than this many times its stored size is refused before inflating
  // once it is larger than ratio_checked_from; real sheets stay far below.
  std::uint64_t max_ratio = 500;
  std::uint64_t ratio_checked_from = 32ull << 20;
};

// Excel's own bounds: cell references past them are malformed.
inline constexpr std::uint32_t MAX_COLUMNS = 16384;
inline constexpr std::uint32_t MAX_ROWS = 1048576;

}  // namespace corvane::xlsx
