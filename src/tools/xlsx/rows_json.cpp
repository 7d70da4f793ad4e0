/*
 * Reads the rows_json text through nlohmann's SAX interface, so no document tree is built.
 * RowsHandler tracks depth: depth 1 is the outer array, depth 2 a row object, and any deeper
 * container is built by NestedValue into a single cell. The constructor makes one pass without a
 * sink that checks the text, counts rows, learns the columns and notes formulas. for_each_row
 * parses the same text again with a sink, starting from a copy of those columns, and hands over
 * each row as its object closes.
 */
#include "src/tools/xlsx/rows_json.hpp"

#include <cmath>
#include <nlohmann/json.hpp>
#include <optional>
#include <unordered_map>

#include "common/json_util.hpp"
#include "common/utf8.hpp"
#include "src/tools/xlsx/cell.hpp"
#include "src/tools/xlsx/writer.hpp"

namespace corvane::xlsx {
namespace {

using ordered_json = nlohmann::ordered_json;

// Integers whose magnitude is above this are written as text, e.g. 9007199254740993 becomes
// "9007199254740993".
constexpr double MAX_EXACT_INTEGER = 9007199254740992.0;  // 2^53

// Builds the value of one nested cell (an object or an array) from parser events.
class NestedValue {
 public:
  bool active() const { return !stack_.empty(); }
  void key(std::string k) { key_ = std::move(k); }
  void value(ordered_json v) { place(std::move(v)); }
  // The container is placed in its parent first; its address then becomes the target for the
  // values that follow.
  void open(ordered_json container) { stack_.push_back(place(std::move(container))); }
  // True when the outermost container closed: the value is complete.
  bool close() {
    stack_.pop_back();
    return stack_.empty();
  }
  // Moves the finished value out; the object can then build the next one.
  ordered_json take() { return std::move(root_); }

 private:
  // Only the containers on the open path are pointed to, and nothing is added to a parent while
  // its child is open, so the pointers stay valid.
  ordered_json* place(ordered_json v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    ordered_json& top = *stack_.back();
    if (top.is_object()) {
      top[key_] = std::move(v);
      return &top[key_];
    }
    top.push_back(std::move(v));
    return &top.back();
  }

  ordered_json root_;
  std::vector<ordered_json*> stack_;
  std::string key_;
};

// Only an object with exactly one string "formula" key is a formula, with one leading '=' removed:
// {"formula":"=SUM(A1:A3)"} gives "SUM(A1:A3)". Any other object or array, e.g.
// {"formula":"x","b":1}, is written as compact JSON text.
OutCell nested_cell(const ordered_json& value) {
  OutCell cell;
  if (value.is_object() && value.size() == 1 && value.contains("formula") && value["formula"].is_string()) {
    cell.kind = OutCell::Kind::formula;
    cell.text = value["formula"].get<std::string>();
    if (!cell.text.empty() && cell.text.front() == '=') cell.text.erase(0, 1);
  } else {
    cell.kind = OutCell::Kind::text;
    cell.text = common::dump_json(value);
  }
  return cell;
}

// The parser's events turned into rows. With a sink it replays rows; without one it checks the text
// and learns the columns.
class RowsHandler {
 public:
  // The index is seeded from the given columns, so during a replay every key maps to the position
  // learned in the first pass.
  RowsHandler(std::vector<std::string>& columns, const std::function<void(const std::vector<OutCell>&)>* sink)
      : columns_(columns), sink_(sink) {
    for (std::size_t i = 0; i < columns_.size(); ++i) index_.emplace(columns_[i], i);
  }

  std::size_t rows = 0;
  bool not_rows = false;  // the text is JSON but not an array of objects
  bool has_formula = false;
  std::optional<std::string> syntax_error;  // the parser's message
  std::optional<std::string> error;         // a value we cannot write

  // Each value event returns !error, which stops the parse at the first value that cannot be
  // written.
  bool null() {
    return scalar([] { return OutCell{}; }, [] { return ordered_json(nullptr); });
  }
  bool boolean(bool v) {
    return scalar([v] { return OutCell{OutCell::Kind::boolean, v ? 1.0 : 0.0, {}}; }, [v] { return ordered_json(v); });
  }
  bool number_integer(std::int64_t v) { return integer(v); }
  bool number_unsigned(std::uint64_t v) { return integer(v); }
  bool number_float(double v, const std::string&) {
    return scalar([v] { return OutCell{OutCell::Kind::number, v, {}}; }, [v] { return ordered_json(v); });
  }
  bool string(std::string& v) {
    return scalar([&v] { return OutCell{OutCell::Kind::text, 0, v}; }, [&v] { return ordered_json(v); });
  }
  // JSON text has no binary values, so this event is accepted and ignored.
  bool binary(ordered_json::binary_t&) { return true; }

  bool start_object(std::size_t) { return open(ordered_json::object(), true); }
  bool start_array(std::size_t) { return open(ordered_json::array(), false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(std::string& k) {
    if (nested_.active()) {
      nested_.key(k);
    } else if (depth_ == 2) {
      // At depth 2 a key selects the column for the value that follows it.
      column_ = column_of(k);
    }
    return !error;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    syntax_error = e.what();
    // Returning false stops the parser; the constructor reports the message.
    return false;
  }

 private:
  bool fail(std::string message) {
    error = std::move(message);
    return false;
  }

  std::size_t column_of(const std::string& name) {
    // A name seen before keeps its position; a new one is appended, subject to the column and
    // length limits.
    const auto [it, added] = index_.emplace(name, columns_.size());
    if (added) {
      if (columns_.size() >= MAX_COLUMNS) fail("rows_json has more columns than a sheet holds");
      if (common::utf8_length(name) > MAX_CELL_CHARS) fail("a column name is longer than 32767 characters");
      columns_.push_back(name);
    }
    return it->second;
  }

  template <class Integer>
  bool integer(Integer v) {
    const double as_double = static_cast<double>(v);
    return scalar(
        [&] {
          // At most 2^53 in magnitude, the integer is a number; above that it is text, keeping
          // every digit.
          if (std::fabs(as_double) <= MAX_EXACT_INTEGER) return OutCell{OutCell::Kind::number, as_double, {}};
          return OutCell{OutCell::Kind::text, 0, std::to_string(v)};
        },
        [v] { return ordered_json(v); });
  }

  // A scalar value: a cell of a row, a part of a nested cell, or a sign the text is not rows.
  template <class MakeCell, class MakeJson>
  bool scalar(MakeCell make_cell, MakeJson make_json) {
    if (nested_.active()) {
      nested_.value(make_json());
    } else if (depth_ == 2) {
      store(make_cell());
    } else {
      not_rows = true;  // a scalar as the document or as a row
    }
    return !error;
  }

  bool open(ordered_json container, bool object) {
    // Depth counts every open container; beyond common::kMaxJsonDepth the parse stops with an
    // error.
    if (++depth_ > static_cast<int>(common::kMaxJsonDepth)) return fail("rows_json is nested too deeply");
    if (nested_.active() || depth_ > 2) {
      nested_.open(std::move(container));
    } else if (depth_ == 1) {
      // An object as the whole document is not rows; an array at depth 1 is the expected outer
      // array.
      not_rows = not_rows || object;
    } else if (object) {
      // A new row starts with one empty cell per known column, so a key the row lacks leaves its
      // cell empty.
      cells_.assign(columns_.size(), OutCell{});
    } else {
      not_rows = true;  // an array as a row
    }
    return !error;
  }

  bool close() {
    --depth_;
    if (nested_.active()) {
      // Once the outermost nested container closes, it becomes one cell in the current column.
      if (nested_.close()) store(nested_cell(nested_.take()));
    } else if (depth_ == 1 && !not_rows) {
      // Depth 1 after the decrement means a row object has just closed. The + 1 keeps room for a
      // header row within MAX_ROWS.
      if (++rows + 1 > MAX_ROWS) return fail("rows_json has more rows than a sheet holds");
      if (sink_) {
        // Pads the row to the full column count, so every row handed to the sink has the same
        // width.
        cells_.resize(columns_.size());
        (*sink_)(cells_);
      }
    }
    return !error;
  }

  // The checks run in both passes; without a sink the cell is only checked, not kept.
  void store(OutCell cell) {
    if (cell.kind == OutCell::Kind::formula) {
      has_formula = true;
      if (cell.text.empty()) fail("a formula cell needs a formula");
    }
    if ((cell.kind == OutCell::Kind::text || cell.kind == OutCell::Kind::formula) &&
        common::utf8_length(cell.text) > MAX_CELL_CHARS) {
      fail("a cell text is longer than " + std::to_string(MAX_CELL_CHARS) + " characters");
    }
    if (!sink_) return;
    // Grows the row when a key maps beyond its current width.
    if (cells_.size() <= column_) cells_.resize(column_ + 1);
    cells_[column_] = std::move(cell);
  }

  std::vector<std::string>& columns_;
  const std::function<void(const std::vector<OutCell>&)>* sink_;
  std::unordered_map<std::string, std::size_t> index_;
  NestedValue nested_;
  int depth_ = 0;
  std::size_t column_ = 0;
  std::vector<OutCell> cells_;
};

}  // namespace

RowsJson::RowsJson(std::string_view text) : text_(text) {
  RowsHandler handler(columns_, nullptr);
  ordered_json::sax_parse(text.begin(), text.end(), &handler);
  // A syntax error is reported before a value error and before the shape checks.
  if (handler.syntax_error) throw XlsxError("invalid rows_json — " + *handler.syntax_error);
  if (handler.error) throw XlsxError(*handler.error);
  if (handler.not_rows) throw XlsxError("rows_json must be a JSON array of objects");
  if (handler.rows == 0) throw XlsxError("rows_json is empty");
  rows_ = handler.rows;
  has_formula_ = handler.has_formula;
}

void RowsJson::for_each_row(const std::function<void(const std::vector<OutCell>&)>& sink) const {
  // The replay works on a copy, so this const method leaves columns_ as the first pass learned it.
  std::vector<std::string> columns = columns_;
  RowsHandler handler(columns, &sink);
  ordered_json::sax_parse(text_.begin(), text_.end(), &handler);
  if (handler.error) throw XlsxError(*handler.error);
}

}  // namespace corvane::xlsx
