/*
 * Answers two requests over a workbook. inspect_workbook streams every sheet to report its size
 * and a text preview of its leading rows; query_workbook streams one chosen sheet as a table. In a
 * query, the first row holding any value becomes the header, and TableScan::start resolves the
 * filter, the selected columns and the sort key against it. Each later valued row then goes
 * through TableScan::record, which counts it, tests the filter and offers it to a RowKeeper. The
 * RowKeeper holds at most the limit of rows (as a heap when sorting), and take returns them in
 * answer order for body_text to format as a table, JSON or CSV.
 */
#include "src/tools/xlsx/sheet_query.hpp"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <set>

#include "common/json_util.hpp"
#include "common/utf8.hpp"
#include "src/tools/xlsx/filter.hpp"
#include "src/tools/xlsx/workbook.hpp"

namespace corvane::xlsx {
namespace {

// Cells kept per preview row in inspect_workbook, and the cap on the preview's width.
constexpr std::size_t PREVIEW_CELLS = 10;
// Upper bound for query.limit; the lower bound is 1.
constexpr std::int64_t MAX_QUERY_LIMIT = 500;

// A row counts as holding a value when at least one cell is not missing; rows without one are
// never the header and never reach TableScan::record.
bool has_value(const std::vector<Cell>& row) {
  return std::any_of(row.begin(), row.end(), [](const Cell& c) { return !c.missing(); });
}

// With no name the first sheet is used; an unknown name throws with every sheet name joined by ",
// ".
const SheetEntry& pick_sheet(const Workbook& book, const std::optional<std::string>& name) {
  if (name) {
    if (const SheetEntry* sheet = book.find_sheet(*name)) return *sheet;
    std::string names;
    for (const auto& s : book.sheets()) names += (names.empty() ? "" : ", ") + s.name;
    throw XlsxError("sheet '" + *name + "' not found (sheets: " + names + ")");
  }
  if (book.sheets().empty()) throw XlsxError("the workbook has no worksheets");
  return book.sheets().front();
}

// Whole numbers whose magnitude is below 2^53 (where every integer is exact in a double) become
// JSON integers, so 3.0 prints as 3 while 2.5 stays a double; booleans become true/false, and
// text, dates and errors use their text.
nlohmann::ordered_json json_value(const Cell& cell) {
  switch (cell.kind) {
    case CellKind::empty:
      return nullptr;
    case CellKind::boolean:
      return cell.number != 0;
    case CellKind::number:
      if (std::floor(cell.number) == cell.number && std::fabs(cell.number) < 9007199254740992.0) {
        return static_cast<std::int64_t>(cell.number);
      }
      return cell.number;
    default:
      return cell.text;
  }
}

// Sort order: numbers and booleans, then dates, then texts; missing values last either way.
int sort_class(const Cell& c) {
  switch (c.kind) {
    case CellKind::number:
    case CellKind::boolean:
      return 0;
    case CellKind::date:
      return 1;
    default:
      return 2;
  }
}

// A matched row as kept: its projected cells and its position among the sheet's records, which
// breaks ties so equal keys keep sheet order.
struct KeptRow {
  std::uint64_t order = 0;
  std::vector<Cell> cells;
};

// Whether `a` goes before `b` in the answer.
bool goes_before(const KeptRow& a, const KeptRow& b, int key, bool ascending) {
  // A row shorter than the key column compares as if it held a missing cell there.
  static const Cell missing;
  const Cell& x = key < static_cast<int>(a.cells.size()) ? a.cells[static_cast<std::size_t>(key)] : missing;
  const Cell& y = key < static_cast<int>(b.cells.size()) ? b.cells[static_cast<std::size_t>(key)] : missing;
  // When exactly one value is missing, the present one goes first in either direction, so missing
  // values stay last even when descending.
  if (x.missing() != y.missing()) return y.missing();
  if (!x.missing()) {
    const int cx = sort_class(x), cy = sort_class(y);
    // Different classes order by class alone; within one class, text compares bytewise and
    // numbers, booleans and dates compare by their number field.
    int cmp = cx != cy ? (cx < cy ? -1 : 1) : 0;
    if (cmp == 0) {
      if (cx == 2) {
        cmp = x.text.compare(y.text);
      } else {
        cmp = x.number < y.number ? -1 : x.number > y.number ? 1 : 0;
      }
    }
    // The direction applies only to a real difference; ties fall through to sheet order, which
    // keeps the ordering strict and total.
    if (cmp != 0) return ascending ? cmp < 0 : cmp > 0;
  }
  return a.order < b.order;
}

// Collects the matching rows: the first `limit` in sheet order, or the best `limit` by the sort
// key, so memory stays bounded by the limit, not the sheet.
class RowKeeper {
 public:
  // A sort_key below zero means no sort, so rows are kept in arrival order.
  RowKeeper(std::size_t limit, int sort_key, bool ascending) : limit_(limit), key_(sort_key), ascending_(ascending) {}

  // Rows arrive in sheet order. Unsorted, the first limit rows are kept and later ones are dropped
  // before projection. Sorted, rows_ is a heap under goes_before whose front is the kept row that
  // would go last, and a newcomer that goes before it replaces it. Example with limit 2,
  // ascending, over 5, 3, 7, 1: the heap holds 5 and 3 with 5 in front; 7 does not go before 5 and
  // is dropped; 1 does, so 5 leaves and 1, 3 remain.
  void offer(std::uint64_t order, const std::vector<Cell>& cells, const std::vector<int>& pick) {
    if (key_ < 0 && rows_.size() >= limit_) return;
    KeptRow row{order, project(cells, pick)};
    if (key_ < 0) {
      rows_.push_back(std::move(row));
      return;
    }
    auto worse = [this](const KeptRow& a, const KeptRow& b) { return goes_before(a, b, key_, ascending_); };
    if (rows_.size() < limit_) {
      rows_.push_back(std::move(row));
      std::push_heap(rows_.begin(), rows_.end(), worse);
    } else if (goes_before(row, rows_.front(), key_, ascending_)) {
      // pop_heap moves the front to the back, where the newcomer overwrites it, and push_heap then
      // restores the heap.
      std::pop_heap(rows_.begin(), rows_.end(), worse);
      rows_.back() = std::move(row);
      std::push_heap(rows_.begin(), rows_.end(), worse);
    }
  }

  // Sorts the heap into answer order; unsorted rows are already in sheet order. rows_ is moved
  // out, so this is called once, after the scan.
  std::vector<KeptRow> take() {
    if (key_ >= 0) {
      std::sort(rows_.begin(), rows_.end(),
                [this](const KeptRow& a, const KeptRow& b) { return goes_before(a, b, key_, ascending_); });
    }
    return std::move(rows_);
  }

 private:
  // With a pick list, cell i is the row's cell at pick[i], or missing when the row is shorter;
  // without one, the whole row is copied.
  static std::vector<Cell> project(const std::vector<Cell>& cells, const std::vector<int>& pick) {
    if (pick.empty()) return cells;
    std::vector<Cell> out(pick.size());
    for (std::size_t i = 0; i < pick.size(); ++i) {
      if (static_cast<std::size_t>(pick[i]) < cells.size()) out[i] = cells[static_cast<std::size_t>(pick[i])];
    }
    return out;
  }

  std::size_t limit_;
  int key_;
  bool ascending_;
  std::vector<KeptRow> rows_;
};

// Index of the first column with exactly this name, or -1; column_names keeps the names unique.
int find_column(const std::vector<std::string>& columns, const std::string& name) {
  const auto it = std::find(columns.begin(), columns.end(), name);
  return it == columns.end() ? -1 : static_cast<int>(it - columns.begin());
}

// The table a query reads: header, filter, selection and sort resolved once the header is known.
struct TableScan {
  // Holds a reference to the query, so the query must outlive the scan.
  TableScan(const SheetQuery& q, std::size_t l) : query(q), limit(l) {}

  const SheetQuery& query;
  std::size_t limit;
  std::vector<std::string> columns;
  std::optional<Filter> filter;
  std::vector<int> pick;  // selected columns; empty: all
  int sort_key = -1;      // in the kept (projected) cells
  // Created in start, so it exists only after a header was seen or start({}) was called.
  std::optional<RowKeeper> keeper;
  bool have_header = false;
  // The header's row number until the first record; gaps after it count as empty records.
  std::uint32_t last_row = 0;  // of the last record with a value
  // total counts records after the header, including empty rows between valued ones but not
  // trailing empty rows; matched counts the records that pass the filter.
  std::uint64_t total = 0, matched = 0;
  // Whether an all-empty record passes the filter, worked out once, at the first gap.
  std::optional<bool> empty_matches;

  // Trailing missing header cells are dropped before naming, so cells a, b, blank, blank give two
  // columns. Throws listing every requested column not found, or when the sort column is not
  // found. When columns are selected, the sort column must sit among the projected cells, and
  // sort_key becomes its index there.
  void start(const std::vector<Cell>& header) {
    std::size_t width = header.size();
    while (width > 0 && header[width - 1].missing()) --width;
    columns = column_names(header, width);
    if (query.filter) filter.emplace(*query.filter, columns);
    if (query.columns) {
      std::vector<std::string> missing;
      for (const auto& name : *query.columns) {
        const int index = find_column(columns, name);
        if (index < 0) missing.push_back(name);
        pick.push_back(index);
      }
      if (!missing.empty()) {
        std::string list;
        for (const auto& m : missing) list += (list.empty() ? "" : ", ") + m;
        throw XlsxError("columns not found: " + list);
      }
    }
    if (query.sort_by) {
      const int index = find_column(columns, *query.sort_by);
      if (index < 0) throw XlsxError("sort column not found: " + *query.sort_by);
      sort_key = index;
      if (!pick.empty()) {
        // Sorting may use a column that is not shown; keep it last, past the shown ones.
        const auto shown = std::find(pick.begin(), pick.end(), index);
        if (shown != pick.end()) {
          sort_key = static_cast<int>(shown - pick.begin());
        } else {
          // For example, columns [b] sorted by a gives pick [1, 0] and sort_key 1; body_text shows
          // only names.size() cells, so the extra column stays hidden.
          pick.push_back(index);
          sort_key = static_cast<int>(pick.size() - 1);
        }
      }
    }
    keeper.emplace(limit, sort_key, query.ascending);
  }

  void widen(std::size_t width) {
    // Data past the header's last name gets unnamed columns, as if the header had empty cells there.
    while (columns.size() < width) columns.push_back("Unnamed: " + std::to_string(columns.size()));
  }

  // Only rows holding a value reach here, so a gap in row numbers stands for rows without one.
  // Example: with last_row 3 and row 6, rows 4 and 5 become two empty records; when empty records
  // pass the filter, they are offered with no cells at orders total and total + 1.
  void record(std::uint32_t row, const std::vector<Cell>& cells) {
    if (row > last_row + 1) {
      // Rows between two records (absent or empty) are empty records.
      const std::uint64_t empties = row - last_row - 1;
      total += empties;
      if (!empty_matches) empty_matches = !filter || filter->matches({});
      if (*empty_matches) {
        static const std::vector<Cell> none;
        // The orders continue from total, so empty records keep their sheet position among sorted
        // ties.
        for (std::uint64_t i = 0; i < empties; ++i) keeper->offer(total - empties + i, none, pick);
        matched += empties;
      }
    }
    last_row = row;
    ++total;
    // Without a selection, the column list grows to the widest record, so cells past the header
    // still show under "Unnamed: n" names.
    if (pick.empty()) {
      std::size_t width = cells.size();
      while (width > 0 && cells[width - 1].missing()) --width;
      widen(width);
    }
    // The filter sees the full row; projection happens inside offer.
    if (filter && !filter->matches(cells)) return;
    ++matched;
    // The order is the record's index among all records, with the header excluded.
    keeper->offer(total - 1, cells, pick);
  }
};

// Cells past a kept row's end read as missing, so every named column is filled; cells past
// names.size(), such as an appended sort column, are left out. JSON uses the names as object keys
// in column order. CSV writes a header line and one line per row, with no trailing newline. Any
// other format becomes a text table. CSV and table output use each cell's text.
std::string body_text(const std::vector<std::string>& names, const std::vector<KeptRow>& rows,
                      const std::string& format) {
  const std::size_t width = names.size();
  auto cell_at = [](const KeptRow& row, std::size_t i) -> const Cell& {
    static const Cell missing;
    return i < row.cells.size() ? row.cells[i] : missing;
  };
  if (format == "json") {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& row : rows) {
      nlohmann::ordered_json object = nlohmann::ordered_json::object();
      for (std::size_t i = 0; i < width; ++i) object[names[i]] = json_value(cell_at(row, i));
      out.push_back(std::move(object));
    }
    return common::dump_json(out, 2);
  }
  if (format == "csv") {
    std::string out;
    for (std::size_t i = 0; i < width; ++i) out += (i ? "," : "") + csv_field(names[i]);
    for (const auto& row : rows) {
      out += "\n";
      for (std::size_t i = 0; i < width; ++i) out += (i ? "," : "") + csv_field(cell_at(row, i).text);
    }
    return out;
  }
  std::vector<std::vector<std::string>> table;
  table.reserve(rows.size());
  for (const auto& row : rows) {
    std::vector<std::string> texts(width);
    for (std::size_t i = 0; i < width; ++i) texts[i] = cell_at(row, i).text;
    table.push_back(std::move(texts));
  }
  return text_table(names, table);
}

}  // namespace

// Names the first width header cells. Missing or absent cells become "Unnamed: i" by position, and
// a repeated name takes the lowest free ".n" suffix, so a, a, a gives a, a.1, a.2.
std::vector<std::string> column_names(const std::vector<Cell>& header, std::size_t width) {
  std::vector<std::string> names;
  std::set<std::string> seen;
  for (std::size_t i = 0; i < width; ++i) {
    const Cell* cell = i < header.size() ? &header[i] : nullptr;
    std::string name = cell && !cell->missing() ? cell->text : "Unnamed: " + std::to_string(i);
    if (seen.count(name)) {
      int n = 1;
      while (seen.count(name + "." + std::to_string(n))) ++n;
      name += "." + std::to_string(n);
    }
    seen.insert(name);
    names.push_back(std::move(name));
  }
  return names;
}

// Text without those characters passes unchanged; otherwise it is wrapped in quotes with each
// quote doubled, so say "hi" becomes "say ""hi""".
std::string csv_field(std::string_view text) {
  if (text.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(text);
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// The column count comes from the header: row cells past it are dropped and short rows are padded
// with blanks. Widths are measured with common::utf8_length rather than byte counts, so multibyte
// text pads by that length.
std::string text_table(const std::vector<std::string>& header, const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::size_t> widths(header.size());
  for (std::size_t i = 0; i < header.size(); ++i) widths[i] = common::utf8_length(header[i]);
  for (const auto& row : rows) {
    for (std::size_t i = 0; i < widths.size() && i < row.size(); ++i) {
      widths[i] = std::max(widths[i], common::utf8_length(row[i]));
    }
  }
  auto line = [&](const std::vector<std::string>& cells) {
    std::string out;
    for (std::size_t i = 0; i < widths.size(); ++i) {
      if (i) out += " | ";
      const std::string& text = i < cells.size() ? cells[i] : std::string();
      out += text;
      out.append(widths[i] - std::min(widths[i], common::utf8_length(text)), ' ');
    }
    return out;
  };
  std::string out = line(header);
  out += "\n";
  for (std::size_t i = 0; i < widths.size(); ++i) {
    // "-+-" lines up under " | ", so each run of dashes matches its column's width.
    if (i) out += "-+-";
    out.append(widths[i], '-');
  }
  for (const auto& row : rows) out += "\n" + line(row);
  return out;
}

// A sample_rows below 1 still previews one row. read_rows delivers cells only for rows up to
// wanted, but it still scans the whole sheet for its extent. Returns an empty string when
// should_stop reports true after a sheet.
std::string inspect_workbook(const std::filesystem::path& path, int sample_rows,
                             const std::function<bool()>& should_stop, const ReadLimits& limits) {
  Workbook book(path, limits);
  const std::uint32_t wanted = static_cast<std::uint32_t>(std::max(1, sample_rows));
  nlohmann::ordered_json sheets = nlohmann::ordered_json::array();
  for (const SheetEntry& sheet : book.sheets()) {
    std::vector<std::pair<std::uint32_t, std::vector<std::string>>> preview;
    const SheetExtent extent = book.read_rows(
        sheet,
        [&](std::uint32_t row, std::vector<Cell>& cells) {
          // Row numbers are the sheet's 1-based numbers. Cell texts are moved out, since the
          // vector is not used after the callback.
          if (row <= wanted) {
            std::vector<std::string> texts;
            for (std::size_t i = 0; i < cells.size() && i < PREVIEW_CELLS; ++i)
              texts.push_back(std::move(cells[i].text));
            preview.emplace_back(row, std::move(texts));
          }
          return true;
        },
        should_stop, wanted);
    if (should_stop && should_stop()) return {};
    // The size the sheet records, unless its cells reach further (some writers record a stale one).
    const std::uint32_t max_row = std::max(extent.max_row, extent.recorded_rows);
    const std::uint32_t max_column = std::max(extent.max_column, extent.recorded_columns);
    const std::size_t width = std::min<std::size_t>(max_column, PREVIEW_CELLS);
    nlohmann::ordered_json rows = nlohmann::ordered_json::array();
    std::size_t next = 0;
    // Rows that had no element in the stream appear as blank rows, so the preview keeps sheet
    // positions; every row is padded to width cells.
    for (std::uint32_t row = 1; row <= std::min(wanted, max_row); ++row) {
      std::vector<std::string> texts(width);
      if (next < preview.size() && preview[next].first == row) {
        for (std::size_t i = 0; i < width && i < preview[next].second.size(); ++i) texts[i] = preview[next].second[i];
        ++next;
      }
      rows.push_back(texts);
    }
    sheets.push_back(
        {{"name", sheet.name}, {"max_row", max_row}, {"max_column", max_column}, {"preview", std::move(rows)}});
  }
  nlohmann::ordered_json out = {
      {"file_path", path.string()}, {"sheet_count", sheets.size()}, {"sheets", std::move(sheets)}};
  return common::dump_json(out, 2);
}

// The format is checked before the file is opened. Returns an empty string when stopped.
std::string query_workbook(const std::filesystem::path& path, const SheetQuery& query,
                           const std::function<bool()>& should_stop, const ReadLimits& limits) {
  if (query.output_format != "table" && query.output_format != "json" && query.output_format != "csv") {
    throw XlsxError("output_format must be one of table, json, csv");
  }
  Workbook book(path, limits);
  const SheetEntry& sheet = pick_sheet(book, query.sheet_name);
  // For example, a limit of 0 becomes 1 and 1000 becomes 500.
  TableScan scan(query, static_cast<std::size_t>(std::clamp<std::int64_t>(query.limit, 1, MAX_QUERY_LIMIT)));
  book.read_rows(
      sheet,
      [&](std::uint32_t row, std::vector<Cell>& cells) {
        // Leading rows without a value are skipped. The first valued row is the header, and its
        // number seeds last_row so that later gaps count from it.
        if (!scan.have_header) {
          if (!has_value(cells)) return true;
          scan.have_header = true;
          scan.last_row = row;
          scan.start(cells);
          return true;
        }
        if (has_value(cells)) scan.record(row, cells);
        return true;
      },
      should_stop);
  if (should_stop && should_stop()) return {};
  // A sheet without any valued row still yields an empty table, or the column errors thrown by
  // start.
  if (!scan.have_header) scan.start({});
  std::vector<KeptRow> rows = scan.keeper->take();
  std::vector<std::string> names;
  // Requested columns are shown under their requested names and order, which leaves out any
  // appended sort column.
  if (query.columns) {
    names = *query.columns;
  } else {
    names = scan.columns;
  }
  std::string out =
      "Rows matched: " + std::to_string(scan.matched) + " / " + std::to_string(scan.total) + "\nColumns: ";
  for (std::size_t i = 0; i < names.size(); ++i) out += (i ? ", " : "") + names[i];
  out += "\n\n" + body_text(names, rows, query.output_format);
  // More matches than kept rows means the limit cut the answer.
  if (scan.matched > rows.size()) out += "\n... showing first " + std::to_string(scan.limit) + " rows";
  return out;
}

}  // namespace corvane::xlsx
