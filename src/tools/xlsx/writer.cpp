/*
 * Turns rows from RowsJson into SpreadsheetML and also builds a fresh one-sheet workbook through
 * libxlsxwriter. On the XML path, append_cell_xml renders one cell by kind, rows_xml numbers the
 * rows and gives each cell its column letter, and worksheet_xml wraps those rows in a minimal
 * worksheet with a dimension range. write_new_workbook writes into an anonymous in-memory file
 * first and only then replaces the target. check_sheet_name and same_sheet_name hold the
 * sheet-name rules the write paths rely on.
 */
#include "src/tools/xlsx/writer.hpp"

#include <sys/mman.h>
#include <unistd.h>
#include <xlsxwriter.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>

#include "common/files.hpp"
#include "common/unique_fd.hpp"
#include "common/json_util.hpp"
#include "common/utf8.hpp"
#include "src/tools/xlsx/workbook.hpp"

namespace corvane::xlsx {
namespace {

// Shortest decimal form that reads back as the same double, so a value written here round-trips
// exactly.
std::string number_xml(double value) {
  char buffer[64];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, end);
}

// Looks only at the first four characters; anything after them is ignored.
bool is_hex4(std::string_view text) {
  if (text.size() < 4) return false;
  for (std::size_t i = 0; i < 4; ++i) {
    if (!std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

// Text for an XML element: markup escaped, and characters XML 1.0 cannot hold (and underscores
// that would read as such an escape) written as OOXML _xHHHH_ escapes.
void append_text_xml(std::string& out, std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '&':
        out += "&amp;";
        continue;
      case '<':
        out += "&lt;";
        continue;
      case '>':
        out += "&gt;";
        continue;
      case '"':
        out += "&quot;";
        continue;
      default:
        break;
    }
    // An underscore that begins something shaped like _xHHHH_ is itself escaped, as _x005F_, so
    // literal text "_x0041_" comes out as "_x005F_x0041_" and a reader gives back the original
    // characters instead of decoding the escape.
    const bool looks_escaped =
        c == '_' && i + 6 < text.size() && text[i + 1] == 'x' && is_hex4(text.substr(i + 2)) && text[i + 6] == '_';
    // Only single-byte controls other than tab, newline and carriage return are escaped; 0x01, for
    // example, becomes "_x0001_". Bytes of multi-byte UTF-8 sequences are copied through
    // unchanged.
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || looks_escaped) {
      char buffer[16];
      std::snprintf(buffer, sizeof buffer, "_x%04X_", c);
      out += buffer;
      continue;
    }
    out.push_back(static_cast<char>(c));
  }
}

// Empty cells emit nothing, so the row element simply skips that column. A formula is stored
// without a leading "=", which is how the f element holds it.
void append_cell_xml(std::string& out, const OutCell& cell, const std::string& ref, const std::string& p) {
  switch (cell.kind) {
    case OutCell::Kind::empty:
      return;
    case OutCell::Kind::number:
      out += "<" + p + "c r=\"" + ref + "\"><" + p + "v>" + number_xml(cell.number) + "</" + p + "v></" + p + "c>";
      return;
    case OutCell::Kind::boolean:
      out += "<" + p + "c r=\"" + ref + "\" t=\"b\"><" + p + "v>" + (cell.number != 0 ? "1" : "0") + "</" + p + "v></" +
             p + "c>";
      return;
    case OutCell::Kind::formula:
      out += "<" + p + "c r=\"" + ref + "\"><" + p + "f>";
      append_text_xml(out, cell.text);
      out += "</" + p + "f></" + p + "c>";
      return;
    case OutCell::Kind::text:
      // Inline strings keep the change inside the sheet: the shared-string part stays untouched.
      out += "<" + p + "c r=\"" + ref + "\" t=\"inlineStr\"><" + p + "is><" + p + "t xml:space=\"preserve\">";
      append_text_xml(out, cell.text);
      out += "</" + p + "t></" + p + "is></" + p + "c>";
      return;
  }
}

// Removes the file it names when it goes out of scope.
void check_lxw(lxw_error error) {
  if (error != LXW_NO_ERROR) throw XlsxError(std::string("cannot write the workbook: ") + lxw_strerror(error));
}

}  // namespace

// The length limit counts UTF-8 characters, not bytes, so a 31-character name made of multi-byte
// letters passes.
void check_sheet_name(const std::string& name) {
  if (name.empty()) throw XlsxError("sheet name must not be empty");
  if (common::utf8_length(name) > 31) throw XlsxError("sheet name '" + name + "' is longer than 31 characters");
  if (name.find_first_of("[]:*?/\\") != std::string::npos) {
    throw XlsxError("sheet name '" + name + "' may not contain any of [ ] : * ? / \\");
  }
  if (name.front() == '\'' || name.back() == '\'') {
    throw XlsxError("sheet name '" + name + "' may not start or end with an apostrophe");
  }
  if (!common::is_valid_utf8(name)) throw XlsxError("sheet name is not valid UTF-8");
}

// Compares byte by byte after std::tolower, so the byte lengths must match first; this is where
// the size check returns early.
bool same_sheet_name(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// The column letters are computed once and reused for every row, and the cell reference is letters
// plus row number, e.g. column 27 in row 5 gives "AB5". The header row, when asked for, takes
// first_row and the data rows follow it.
std::string rows_xml(const RowsJson& rows, bool header, std::uint32_t first_row, const std::string& p) {
  std::string out;
  std::vector<std::string> letters(rows.columns().size());
  for (std::size_t i = 0; i < letters.size(); ++i) letters[i] = column_name(static_cast<std::uint32_t>(i));
  std::uint32_t row = first_row;
  // Each call writes one row element and advances row, so the header and the data share one
  // running counter.
  auto emit = [&](const std::vector<OutCell>& cells) {
    const std::string number = std::to_string(row);
    out += "<" + p + "row r=\"" + number + "\">";
    for (std::size_t i = 0; i < cells.size(); ++i) append_cell_xml(out, cells[i], letters[i] + number, p);
    out += "</" + p + "row>";
    ++row;
  };
  if (header) {
    std::vector<OutCell> names;
    for (const auto& column : rows.columns()) names.push_back({OutCell::Kind::text, 0, column});
    emit(names);
  }
  rows.for_each_row(emit);
  return out;
}

std::string worksheet_xml(const RowsJson& rows) {
  // One extra row for the header: 4 data rows end at row 5.
  const std::uint32_t last_row = static_cast<std::uint32_t>(rows.row_count() + 1);
  // With three columns and four rows the range is "A1:C5". With no columns, max(0, 1) - 1 keeps
  // the last column at A instead of wrapping around.
  const std::string dimension =
      "A1:" + column_name(static_cast<std::uint32_t>(std::max<std::size_t>(rows.columns().size(), 1) - 1)) +
      std::to_string(last_row);
  return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
         "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
         "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\">"
         "<dimension ref=\"" +
         dimension +
         "\"/><sheetViews><sheetView workbookViewId=\"0\"/></sheetViews><sheetFormatPr defaultRowHeight=\"15\"/>"
         "<sheetData>" +
         rows_xml(rows, true, 1, "") +
         "</sheetData><pageMargins left=\"0.7\" right=\"0.7\" top=\"0.75\" bottom=\"0.75\" header=\"0.3\" "
         "footer=\"0.3\"/></worksheet>";
}

void write_new_workbook(const std::filesystem::path& path, const std::string& sheet_name, const RowsJson& rows) {
  check_sheet_name(sheet_name);
  // libxlsxwriter writes to a file name. It gets the name of an anonymous file in memory, which
  // nothing outlives (a named temporary file stayed behind when the process was killed), and the
  // result replaces the target through the same durable path as every other file write.
  const common::UniqueFd scratch(::memfd_create("corvane-xlsx", MFD_CLOEXEC));
  if (scratch.get() < 0) throw XlsxError("cannot create a temporary file");
  // libxlsxwriter needs a path, and this proc path reopens the memfd by its descriptor number.
  const std::string scratch_name = "/proc/self/fd/" + std::to_string(scratch.get());
  lxw_workbook_options options{};
  options.constant_memory = LXW_TRUE;  // rows go to unnamed temporary files as they are written
  lxw_workbook* book = workbook_new_opt(scratch_name.c_str(), &options);
  if (!book) throw XlsxError("cannot create the workbook");
  lxw_worksheet* sheet = workbook_add_worksheet(book, sheet_name.c_str());
  // The workbook is closed before throwing so that its memory is released even though no sheet was
  // added.
  if (!sheet) {
    workbook_close(book);
    throw XlsxError("cannot add sheet '" + sheet_name + "'");
  }
  try {
    const auto& columns = rows.columns();
    for (std::size_t c = 0; c < columns.size(); ++c) {
      check_lxw(worksheet_write_string(sheet, 0, static_cast<lxw_col_t>(c), columns[c].c_str(), nullptr));
    }
    // libxlsxwriter rows are 0-based: the header sits in row 0, and the increment before each
    // write puts the first data row at 1.
    lxw_row_t row = 0;
    rows.for_each_row([&](const std::vector<OutCell>& cells) {
      ++row;
      for (std::size_t c = 0; c < cells.size(); ++c) {
        const OutCell& cell = cells[c];
        const auto col = static_cast<lxw_col_t>(c);
        switch (cell.kind) {
          case OutCell::Kind::empty:
            break;
          case OutCell::Kind::number:
            check_lxw(worksheet_write_number(sheet, row, col, cell.number, nullptr));
            break;
          case OutCell::Kind::boolean:
            check_lxw(worksheet_write_boolean(sheet, row, col, cell.number != 0, nullptr));
            break;
          case OutCell::Kind::text:
            check_lxw(worksheet_write_string(sheet, row, col, cell.text.c_str(), nullptr));
            break;
          case OutCell::Kind::formula:
            // libxlsxwriter expects the formula with its leading "=", unlike the sheet XML, which
            // stores the bare text.
            check_lxw(worksheet_write_formula(sheet, row, col, ("=" + cell.text).c_str(), nullptr));
            break;
        }
      }
    });
  } catch (...) {
    workbook_close(book);
    throw;
  }
  // The close call is where libxlsxwriter actually assembles and writes the package, so its error
  // is checked before the bytes are copied to the target.
  check_lxw(workbook_close(book));
  common::overwrite_file(path, common::read_file(scratch_name));
}

}  // namespace corvane::xlsx
