#pragma once
// The rows_json argument of write_excel read as a table without building it in memory: one pass
// checks it and learns the columns, and each write replays the rows from the text.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::xlsx {

// A value to write.
struct OutCell {
  enum class Kind : std::uint8_t { empty, number, text, boolean, formula } kind = Kind::empty;
  double number = 0;
  std::string text;  // text, or a formula without its "="
};

// Rows given as a JSON array of objects. Columns are every key in order of first appearance; a row
// without a key has an empty cell there. Nulls are empty cells, objects other than
// {"formula": "..."} and arrays their compact JSON, a text starting with "=" stays a text, and
// integers a double cannot hold exactly are written as text so no digit is lost.
class RowsJson {
 public:
  // Checks `text`, which must outlive this object. Throws XlsxError with the tool's texts:
  // "invalid rows_json — ...", "rows_json must be a JSON array of objects", "rows_json is empty".
  explicit RowsJson(std::string_view text);

  const std::vector<std::string>& columns() const { return columns_; }
  std::size_t row_count() const { return rows_; }
  bool has_formula() const { return has_formula_; }

  // Calls `sink` with each row's cells, one per column, in order.
  void for_each_row(const std::function<void(const std::vector<OutCell>&)>& sink) const;

 private:
  std::string_view text_;
  std::vector<std::string> columns_;
  std::size_t rows_ = 0;
  bool has_formula_ = false;
};

}  // namespace corvane::xlsx
