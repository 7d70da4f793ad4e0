#pragma once
// Row filters written as query expressions over a sheet's columns: comparisons, `in` lists and
// boolean words, parsed by our own recursive-descent parser and evaluated with typed values. No
// scripting engine is involved, so an expression can only ever compare cells.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "src/tools/xlsx/cell.hpp"

namespace corvane::xlsx {

// A parsed filter bound to the columns of one sheet.
class Filter {
 public:
  // Parses `expression`; names are resolved against `columns` (by position). Throws XlsxError
  // with the message for the model ("invalid syntax ...", "name 'x' is not defined", ...).
  Filter(std::string_view expression, const std::vector<std::string>& columns);
  ~Filter();
  Filter(Filter&&) noexcept;
  Filter& operator=(Filter&&) noexcept;

  // Whether the row (cells by column; shorter rows are missing past their end) matches. Ordering a
  // number against a text throws XlsxError ("cannot compare ...").
  bool matches(const std::vector<Cell>& row) const;

  struct Node;

 private:
  std::unique_ptr<Node> root_;
};

// Longest expression and deepest nesting a filter may have.
inline constexpr std::size_t MAX_FILTER_LENGTH = 16 * 1024;
inline constexpr int MAX_FILTER_DEPTH = 48;

}  // namespace corvane::xlsx
