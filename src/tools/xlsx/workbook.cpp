/*
 * Reads a .xlsx package. The constructor follows relationships from the package root to the
 * workbook part, lists its worksheets, notes the 1904 date flag and builds a per-style table of
 * which number styles show dates or times. read_rows loads the shared strings once, then streams
 * one sheet part through expat with SheetReader, which turns each row's cells into typed Cell
 * values, hands each finished row to the caller's sink and tracks the sheet's extent. Both
 * streaming readers derive from ExpatBase, so run_expat can carry handler exceptions and early
 * stops out of the C callbacks. Limits on cell count, cell text, shared-string bytes and nesting
 * depth abort a read with XlsxError.
 */
#include "src/tools/xlsx/workbook.hpp"

#include <expat.h>

#include <cctype>
#include <charconv>
#include <cstring>
#include <exception>
#include <map>
#include <pugixml.hpp>

#include "src/tools/xlsx/cell_text.hpp"
#include "src/tools/xlsx/package.hpp"

namespace corvane::xlsx {
namespace {

// Elements nested deeper than this abort the parse.
constexpr int MAX_XML_DEPTH = 64;
// 4 MiB cap on one cell's captured text.
constexpr std::size_t MAX_CELL_TEXT_BYTES = 4u << 20;
// Kinds stored per cell style: plain number, date format, or time-only format.
constexpr std::uint8_t PLAIN = 0, DATE = 1, TIME = 2;

// Expat passes attributes as a null-terminated array of name and value pairs. Names are compared
// through local_name, and the result is null when the attribute is absent.
const char* attribute(const char** attrs, std::string_view wanted) {
  for (int i = 0; attrs[i]; i += 2) {
    if (local_name(attrs[i]) == wanted) return attrs[i + 1];
  }
  return nullptr;
}

struct Relationship {
  std::string type;
  std::string target;  // resolved part name
};

// Reads the .rels part for source_part; the constructor passes an empty string for the package
// root. A missing rels part gives an empty map. External targets are skipped; the rest are keyed
// by Id with targets resolved against source_part, and a repeated Id keeps the last one.
std::map<std::string, Relationship> read_relationships(Package& package, const std::string& source_part) {
  std::map<std::string, Relationship> out;
  const std::string rels = rels_part_of(source_part);
  if (!package.has(rels)) return out;
  pugi::xml_document doc;
  parse_small_xml(doc, package.read_small(rels), rels);
  for (pugi::xml_node rel = xml_child(doc, "Relationships").first_child(); rel; rel = rel.next_sibling()) {
    if (local_name(rel.name()) != "Relationship") continue;
    if (std::string_view(xml_attr(rel, "TargetMode").value()) == "External") continue;
    out[xml_attr(rel, "Id").value()] = {xml_attr(rel, "Type").value(),
                                        resolve_part_target(source_part, xml_attr(rel, "Target").value())};
  }
  return out;
}

// Reads only the leading digits, so "12x" gives 12; empty, non-digit or out-of-range text gives 0,
// because from_chars leaves the value untouched on failure.
std::uint32_t parse_uint(std::string_view text) {
  std::uint32_t value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

// Expat state shared by the sheet and shared-string readers: depth cap, DOCTYPE refusal, and the
// first exception thrown in a handler, carried out of the C callback and rethrown after the parse.
struct ExpatBase {
  XML_Parser parser = nullptr;
  int depth = 0;
  std::exception_ptr error;
  bool stopped = false;

  // Only the first error is kept, and expat is stopped so that no further handler runs.
  void fail(std::exception_ptr e) {
    if (!error) error = std::move(e);
    XML_StopParser(parser, XML_FALSE);
  }
};

// Any DOCTYPE fails the part before its declarations are processed.
template <class State>
void XMLCALL refuse_doctype_handler(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  static_cast<State*>(data)->fail(
      std::make_exception_ptr(XlsxError("a workbook part declares a DOCTYPE, which workbooks never need; refused")));
}

// Runs expat over a streamed part. `State` derives from ExpatBase and has start/end/text members.
template <class State>
void run_expat(Package& package, const std::string& part, State& state) {
  // Thrown for a deliberate stop and caught at the end, so the caller sees a normal return holding
  // what was read.
  struct StopReading {};
  XML_Parser parser = XML_ParserCreate("UTF-8");
  if (!parser) throw XlsxError("out of memory");
  // Frees the parser on every exit path, exceptions included.
  struct Freer {
    XML_Parser p;
    ~Freer() { XML_ParserFree(p); }
  } freer{parser};
  state.parser = parser;
  XML_SetUserData(parser, &state);
  XML_SetStartDoctypeDeclHandler(parser, refuse_doctype_handler<State>);
  XML_SetElementHandler(
      parser,
      [](void* data, const XML_Char* name, const XML_Char** attrs) {
        auto* s = static_cast<State*>(data);
        try {
          // Depth rises on each start and falls on each end; the check comes before start, so a
          // too-deep element is never handled.
          if (++s->depth > MAX_XML_DEPTH) throw XlsxError("a workbook part nests too deeply");
          s->start(local_name(name), attrs);
        } catch (...) {
          s->fail(std::current_exception());
        }
      },
      [](void* data, const XML_Char* name) {
        auto* s = static_cast<State*>(data);
        try {
          --s->depth;
          s->end(local_name(name));
        } catch (...) {
          s->fail(std::current_exception());
        }
      });
  XML_SetCharacterDataHandler(parser, [](void* data, const XML_Char* text, int length) {
    auto* s = static_cast<State*>(data);
    try {
      s->text(text, static_cast<std::size_t>(length));
    } catch (...) {
      s->fail(std::current_exception());
    }
  });
  // Runs after each chunk. The stored error and the stop flag are checked before the status,
  // because a stopped parser also makes XML_Parse report an error, which would otherwise be
  // reported as invalid XML.
  auto check = [&](XML_Status status) {
    if (state.error) std::rethrow_exception(state.error);
    if (state.stopped) throw StopReading{};
    if (status == XML_STATUS_ERROR) {
      throw XlsxError("part '" + part + "' is not valid XML: " + XML_ErrorString(XML_GetErrorCode(parser)) +
                      " at line " + std::to_string(XML_GetCurrentLineNumber(parser)));
    }
  };
  try {
    package.stream(part, [&](const char* data, std::size_t size) {
      check(XML_Parse(parser, data, static_cast<int>(size), XML_FALSE));
    });
    check(XML_Parse(parser, nullptr, 0, XML_TRUE));
  } catch (const StopReading&) {
  }
}

// Appends every shared string's text to one blob and records where each string starts.
// load_shared_strings adds the end offset, so string i spans offsets[i] to offsets[i+1]. Rich-text
// runs join together because every t outside rPh is captured.
struct SharedStringsReader : ExpatBase {
  std::string& blob;
  std::vector<std::uint64_t>& offsets;
  std::uint64_t cap;
  int rph_depth = 0;
  bool capture = false;

  SharedStringsReader(std::string& b, std::vector<std::uint64_t>& o, std::uint64_t c) : blob(b), offsets(o), cap(c) {}

  // Each si starts a new string even when it holds no text, which keeps indexes aligned with the
  // cells' references.
  void start(std::string_view name, const char**) {
    if (name == "si") {
      offsets.push_back(blob.size());
    } else if (name == "rPh") {
      ++rph_depth;  // phonetic guides are not part of the text
    } else if (name == "t" && rph_depth == 0) {
      capture = true;
    }
  }
  void end(std::string_view name) {
    if (name == "t") capture = false;
    if (name == "rPh") --rph_depth;
  }
  void text(const char* data, std::size_t size) {
    if (!capture) return;
    blob.append(data, size);
    // The cap applies to the whole blob and is checked as it grows.
    if (blob.size() > cap) throw XlsxError("the shared strings are larger than the reading limit");
  }
};

// Streams one worksheet. A row element opens a row and a c element a cell whose column, type and
// style are noted. Text of v, or of t inside is, is captured into value, and finish_cell turns it
// into a Cell stored at its column. A finished row goes to the sink only when it is wanted.
struct SheetReader : ExpatBase {
  const Workbook& book;
  const std::vector<std::uint8_t>& style_kinds;
  const std::string& shared_text;
  const std::vector<std::uint64_t>& shared_offsets;
  const RowSink& sink;
  const std::function<bool()>& should_stop;
  // Checked against every c element in the sheet, whether its row is wanted or not.
  std::uint64_t max_cells;
  std::uint32_t cells_until_row;  // later rows only count towards the extent

  // Sizes gathered from cells and from the recorded dimension, over all rows, wanted or not.
  SheetExtent extent;
  bool any_cell = false;
  std::uint64_t cells = 0;
  std::uint32_t row = 0;
  // Rows ended so far, used to poll should_stop every 1024 rows.
  std::uint64_t rows_seen = 0;
  // Indexed by column; gaps hold missing cells.
  std::vector<Cell> row_cells;
  bool in_row = false;
  // The cell being read.
  bool in_cell = false;
  std::uint32_t column = 0;
  // Column of the previous cell in this row, so a cell without r takes the next column; it is -1
  // at the start of each row.
  std::int64_t last_column = -1;
  enum class Type { number, shared, text, inline_text, boolean, error, date } type = Type::number;
  std::uint32_t style = 0;
  bool capture = false;
  bool in_inline = false;
  int rph_depth = 0;
  std::string value;

  SheetReader(const Workbook& b, const std::vector<std::uint8_t>& kinds, const std::string& text,
              const std::vector<std::uint64_t>& offsets, const RowSink& s, const std::function<bool()>& stop,
              std::uint64_t cap, std::uint32_t until)
      : book(b),
        style_kinds(kinds),
        shared_text(text),
        shared_offsets(offsets),
        sink(s),
        should_stop(stop),
        max_cells(cap),
        cells_until_row(until) {}

  bool wanted() const { return row <= cells_until_row; }

  // A c element starts a cell only inside a row, and dimension counts only outside rows. Other
  // elements are ignored unless inside a cell of a wanted row, so text in unwanted rows is never
  // captured.
  void start(std::string_view name, const char** attrs) {
    if (name == "c" && in_row) {
      start_cell(attrs);
    } else if (name == "dimension" && !in_row) {
      record_dimension(attribute(attrs, "ref"));
    } else if (name == "row") {
      const char* r = attribute(attrs, "r");
      // A row without r follows the previous one. Numbers must rise strictly, so a repeat or a
      // backward jump throws.
      const std::uint32_t number = r ? parse_uint(r) : row + 1;
      if (number == 0 || number > MAX_ROWS || number <= row) throw XlsxError("a sheet has a malformed row number");
      row = number;
      extent.last_row_element = number;
      in_row = true;
      last_column = -1;
      row_cells.clear();
    } else if (!in_cell || !wanted()) {
      return;
    } else if (name == "v") {
      capture = true;
    } else if (name == "is") {
      in_inline = true;
    } else if (name == "rPh") {
      ++rph_depth;
    } else if (name == "t" && in_inline && rph_depth == 0) {
      capture = true;
    }
  }

  // "A1:K100" (or "A1"): the bottom-right cell gives the recorded size; a malformed one is ignored.
  void record_dimension(const char* ref) {
    if (!ref) return;
    std::string_view last(ref);
    if (const std::size_t colon = last.find(':'); colon != std::string_view::npos) last = last.substr(colon + 1);
    std::size_t letters = 0;
    while (letters < last.size() && std::isalpha(static_cast<unsigned char>(last[letters]))) ++letters;
    // For example, "B2:C5" leaves "C5", giving col 2 and rows 5, so 5 rows and 3 columns are
    // recorded.
    const int col = column_index(last.substr(0, letters));
    const std::uint32_t rows = parse_uint(last.substr(letters));
    if (col < 0 || col >= static_cast<int>(MAX_COLUMNS) || rows == 0 || rows > MAX_ROWS) return;
    extent.recorded_rows = rows;
    extent.recorded_columns = static_cast<std::uint32_t>(col + 1);
  }

  // Only the letters of r are read; the row number comes from the row element.
  void start_cell(const char** attrs) {
    if (++cells > max_cells) throw XlsxError("a sheet holds more cells than the reading limit");
    const char* r = attribute(attrs, "r");
    std::int64_t col = last_column + 1;
    if (r) {
      std::size_t letters = 0;
      while (r[letters] && ((r[letters] >= 'A' && r[letters] <= 'Z') || (r[letters] >= 'a' && r[letters] <= 'z'))) {
        ++letters;
      }
      col = column_index(std::string_view(r, letters));
      if (col < 0) throw XlsxError("a sheet has a malformed cell reference");
    }
    // Also bounds a column reached by counting cells without r.
    if (col >= MAX_COLUMNS) throw XlsxError("a sheet has a malformed cell reference");
    column = static_cast<std::uint32_t>(col);
    last_column = col;
    // No t attribute means a number, and unknown t values also read as numbers.
    const std::string_view t = attribute(attrs, "t") ? attribute(attrs, "t") : "n";
    type = t == "s"           ? Type::shared
           : t == "str"       ? Type::text
           : t == "inlineStr" ? Type::inline_text
           : t == "b"         ? Type::boolean
           : t == "e"         ? Type::error
           : t == "d"         ? Type::date
                              : Type::number;
    const char* s = attribute(attrs, "s");
    style = s ? parse_uint(s) : 0;
    // Per-cell state is reset so that nothing carries over from the previous cell.
    value.clear();
    in_cell = true;
    capture = false;
    in_inline = false;
    rph_depth = 0;
  }

  void end(std::string_view name) {
    if (name == "v" || name == "t") {
      capture = false;
    } else if (name == "rPh") {
      --rph_depth;
    } else if (name == "is") {
      in_inline = false;
    } else if (name == "c" && in_cell) {
      finish_cell();
    } else if (name == "row" && in_row) {
      in_row = false;
      // Polled every 1024 rows so that should_stop is not called for every row; a stop here skips
      // delivering this row.
      if ((++rows_seen & 1023) == 0 && should_stop && should_stop()) {
        stopped = true;
        XML_StopParser(parser, XML_FALSE);
        return;
      }
      // A sink that returns false ends the read after this row.
      if (wanted() && !sink(row, row_cells)) {
        stopped = true;
        XML_StopParser(parser, XML_FALSE);
      }
    }
  }

  void text(const char* data, std::size_t size) {
    if (!capture) return;
    value.append(data, size);
    if (value.size() > MAX_CELL_TEXT_BYTES) throw XlsxError("a cell holds more text than the reading limit");
  }

  // Every cell element widens the extent, even one without a value, before the wanted check.
  void finish_cell() {
    in_cell = false;
    any_cell = true;
    extent.max_row = std::max(extent.max_row, row);
    extent.max_column = std::max(extent.max_column, column + 1);
    if (!wanted()) return;
    Cell cell;
    if (type == Type::shared) {
      // A shared-string cell with no value is stored as missing.
      if (value.empty()) return store(std::move(cell));
      const std::uint32_t index = parse_uint(value);
      // shared_offsets holds one more entry than there are strings, and string index spans
      // offsets[index] to offsets[index + 1].
      if (index + 1 >= shared_offsets.size()) throw XlsxError("a cell refers to a missing shared string");
      cell.kind = CellKind::text;
      cell.text = unescape_ooxml(std::string_view(shared_text)
                                     .substr(shared_offsets[index], shared_offsets[index + 1] - shared_offsets[index]));
    } else if (type == Type::text || type == Type::inline_text) {
      cell.kind = CellKind::text;
      cell.text = unescape_ooxml(value);
    } else if (value.empty()) {
      // a styled empty cell, or a formula without a stored result
    } else if (type == Type::boolean) {
      cell.kind = CellKind::boolean;
      // Only "1" or "true" reads as true.
      cell.number = value == "1" || value == "true" ? 1 : 0;
      cell.text = cell.number != 0 ? "TRUE" : "FALSE";
    } else if (type == Type::error) {
      cell.kind = CellKind::error;
      cell.text = value;
    } else if (type == Type::date) {
      // Type d holds ISO date text; when parse_iso_date fails, the raw text is kept as a text
      // cell.
      if (auto days = parse_iso_date(value)) {
        cell.kind = CellKind::date;
        cell.number = *days;
        cell.text = date_text(*days, false);
      } else {
        cell.kind = CellKind::text;
        cell.text = value;
      }
    } else {
      double number = 0;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
      // The whole value must parse as a number, or the read throws.
      if (ec != std::errc() || end != value.data() + value.size()) throw XlsxError("a cell holds a malformed number");
      // Styles past the table read as plain, as does every style when the workbook has no styles
      // part.
      const std::uint8_t kind = style < style_kinds.size() ? style_kinds[style] : PLAIN;
      if (kind == PLAIN) {
        cell.kind = CellKind::number;
        cell.number = number;
        cell.text = number_text(number);
      } else {
        cell.kind = CellKind::date;
        cell.number = serial_to_common_days(number, book.date1904());
        // A time-only style on a value below 1, which has no date part, passes true to date_text.
        cell.text = date_text(cell.number, kind == TIME && number < 1);
      }
    }
    store(std::move(cell));
  }

  void store(Cell&& cell) {
    // Notes whether cell A1 holds a value.
    if (row == 1 && column == 0 && !cell.missing()) extent.a1_has_value = true;
    // Grows the row to reach this column, leaving earlier gaps missing.
    if (row_cells.size() <= column) row_cells.resize(column + 1);
    row_cells[column] = std::move(cell);
  }
};

}  // namespace

// Converts letters to a 0-based column, ignoring case by clearing bit 0x20: A gives 0, Z gives 25,
// AA gives 26. More than three letters, or any non-letter, gives -1.
int column_index(std::string_view letters) {
  if (letters.empty() || letters.size() > 3) return -1;
  int value = 0;
  for (const char c : letters) {
    const char upper = static_cast<char>(c & ~0x20);
    if (upper < 'A' || upper > 'Z') return -1;
    value = value * 26 + (upper - 'A' + 1);
  }
  return value - 1;
}

// The inverse of column_index, in bijective base 26: index 27 sets n to 28, giving 'B', then n
// becomes 1, giving 'A', for "AB".
std::string column_name(std::uint32_t index) {
  std::string out;
  for (std::uint32_t n = index + 1; n > 0; n = (n - 1) / 26)
    out.insert(out.begin(), static_cast<char>('A' + (n - 1) % 26));
  return out;
}

// Falls back to xl/workbook.xml unless a root relationship of officeDocument type names another
// part.
Workbook::Workbook(const std::filesystem::path& path, const ReadLimits& limits)
    : package_(std::make_unique<Package>(path, limits)) {
  workbook_part_ = "xl/workbook.xml";
  for (const auto& [id, rel] : read_relationships(*package_, "")) {
    if (rel.type.ends_with("/officeDocument")) workbook_part_ = rel.target;
  }
  if (!package_->has(workbook_part_)) throw XlsxError("file is not an .xlsx workbook (no workbook part)");
  pugi::xml_document doc;
  parse_small_xml(doc, package_->read_small(workbook_part_), workbook_part_);
  const pugi::xml_node workbook = xml_child(doc, "workbook");
  const std::string_view date1904 = xml_attr(xml_child(workbook, "workbookPr"), "date1904").value();
  // The 1904 date flag is on for "1" or "true".
  date1904_ = date1904 == "1" || date1904 == "true";

  const auto rels = read_relationships(*package_, workbook_part_);
  // Sheets are kept in workbook order, each with its name, resolved part and relationship id.
  // Sheets whose relationship is missing or is not a worksheet are left out.
  for (pugi::xml_node sheet = xml_child(workbook, "sheets").first_child(); sheet; sheet = sheet.next_sibling()) {
    if (local_name(sheet.name()) != "sheet") continue;
    const auto rel = rels.find(xml_attr(sheet, "id").value());
    if (rel == rels.end() || !rel->second.type.ends_with("/worksheet")) continue;  // chart and dialog sheets
    sheets_.push_back({xml_attr(sheet, "name").value(), rel->second.target, rel->first});
  }
  std::string styles_part;
  for (const auto& [id, rel] : rels) {
    if (rel.type.ends_with("/styles")) styles_part = rel.target;
    if (rel.type.ends_with("/sharedStrings")) shared_strings_part_ = rel.target;
  }
  // Without a styles part, style_kinds_ stays empty.
  if (styles_part.empty() || !package_->has(styles_part)) return;
  pugi::xml_document styles;
  parse_small_xml(styles, package_->read_small(styles_part), styles_part);
  const pugi::xml_node sheet = xml_child(styles, "styleSheet");
  std::map<int, std::string> custom;
  // Custom formats keyed by id, looked up when a style uses one.
  for (pugi::xml_node fmt = xml_child(sheet, "numFmts").first_child(); fmt; fmt = fmt.next_sibling()) {
    custom[xml_attr(fmt, "numFmtId").as_int()] = xml_attr(fmt, "formatCode").value();
  }
  // style_kinds_ follows cellXfs order, which is the index a cell's s attribute gives.
  for (pugi::xml_node xf = xml_child(sheet, "cellXfs").first_child(); xf; xf = xf.next_sibling()) {
    if (local_name(xf.name()) != "xf") continue;
    const int id = xml_attr(xf, "numFmtId").as_int();
    const auto code = custom.find(id);
    const DateFormat format = classify_number_format(id, code == custom.end() ? std::string_view() : code->second);
    style_kinds_.push_back(!format.is_date ? PLAIN : format.time_only ? TIME : DATE);
  }
}

Workbook::~Workbook() = default;

const SheetEntry* Workbook::find_sheet(std::string_view name) const {
  for (const auto& sheet : sheets_) {
    if (sheet.name == name) return &sheet;
  }
  return nullptr;
}

// Runs once per Workbook; later calls return at once.
void Workbook::load_shared_strings() {
  if (shared_strings_loaded_) return;
  shared_strings_loaded_ = true;
  if (shared_strings_part_.empty() || !package_->has(shared_strings_part_)) {
    // A lone 0 offset keeps the offsets layout while holding no strings.
    shared_offsets_.push_back(0);
    return;
  }
  SharedStringsReader reader(shared_text_, shared_offsets_, package_->limits().max_shared_string_bytes);
  run_expat(*package_, shared_strings_part_, reader);
  shared_offsets_.push_back(shared_text_.size());
}

// Shared strings load before the sheet is read because its cells refer into them. Returns the
// extent gathered, even when the read stopped early.
SheetExtent Workbook::read_rows(const SheetEntry& sheet, const RowSink& sink, const std::function<bool()>& should_stop,
                                std::uint32_t cells_until_row) {
  load_shared_strings();
  SheetReader reader(*this, style_kinds_, shared_text_, shared_offsets_, sink, should_stop,
                     package_->limits().max_cells, cells_until_row);
  run_expat(*package_, sheet.part, reader);
  return reader.extent;
}

}  // namespace corvane::xlsx
