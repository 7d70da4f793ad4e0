/*
 * Builds small .xlsx packages from a BookSpec by assembling each XML part as a string and zipping
 * the parts with common::build_zip, and reads parts back raw through libzip. Sheet i (counted from
 * zero) becomes xl/worksheets/sheet{i+1}.xml, with content-type override, workbook entry (sheetId
 * i+1) and relationship rId{i+1} all built in one loop so their numbers agree. The styles part is
 * fixed, so every fixture shares the same four cell styles. Spec strings are spliced in unescaped,
 * so names, rows and heads must already be valid XML.
 */
#include "tests/xlsx/xlsx_fixtures.hpp"

#include <zip.h>

#include <fstream>
#include <stdexcept>

#include "common/zip_writer.hpp"

namespace xlsxtest {

std::string write_book(const std::filesystem::path& file, const BookSpec& spec) {
  std::vector<common::ZipEntry> entries;
  // Defaults cover .rels and .xml parts; overrides for each sheet and the calculation chain are
  // appended below before the closing tag.
  std::string types =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Types "
      "xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
      "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
      "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
      "<Override PartName=\"/xl/workbook.xml\" "
      "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>"
      "<Override PartName=\"/xl/styles.xml\" "
      "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml\"/>"
      "<Override PartName=\"/xl/sharedStrings.xml\" "
      "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml\"/>";
  std::string sheets, rels;
  for (std::size_t i = 0; i < spec.sheets.size(); ++i) {
    const std::string n = std::to_string(i + 1);
    types += "<Override PartName=\"/xl/worksheets/sheet" + n +
             ".xml\" ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/>";
    sheets += "<sheet name=\"" + spec.sheets[i].name + "\" sheetId=\"" + n + "\" r:id=\"rId" + n + "\"/>";
    rels += "<Relationship Id=\"rId" + n +
            "\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet\" "
            "Target=\"worksheets/sheet" +
            n + ".xml\"/>";
  }
  // Relationship id rIdC cannot clash with the numbered rId<n> of the sheets.
  if (spec.calc_chain) {
    types +=
        "<Override PartName=\"/xl/calcChain.xml\" "
        "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.calcChain+xml\"/>";
    rels +=
        "<Relationship Id=\"rIdC\" "
        "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/calcChain\" "
        "Target=\"calcChain.xml\"/>";
    entries.push_back({"xl/calcChain.xml",
                       "<?xml version=\"1.0\"?><calcChain "
                       "xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><c r=\"A2\" i=\"2\"/>"
                       "</calcChain>"});
  }
  types += "</Types>";
  // Styles and shared strings use rIdS and rIdT, again apart from the numbered sheet ids.
  rels +=
      "<Relationship Id=\"rIdS\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles\" "
      "Target=\"styles.xml\"/><Relationship Id=\"rIdT\" "
      "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings\" "
      "Target=\"sharedStrings.xml\"/>";
  entries.push_back({"[Content_Types].xml", types});
  entries.push_back({"_rels/.rels",
                     "<?xml version=\"1.0\"?><Relationships "
                     "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship Id=\"rId1\" "
                     "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
                     "Target=\"xl/workbook.xml\"/></Relationships>"});
  // The date1904 flag sets the workbook's 1904 date system for date tests.
  entries.push_back(
      {"xl/workbook.xml",
       "<?xml version=\"1.0\"?><workbook xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
       "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"><workbookPr" +
           std::string(spec.date1904 ? " date1904=\"1\"" : "") + "/><sheets>" + sheets + "</sheets></workbook>"});
  entries.push_back({"xl/_rels/workbook.xml.rels",
                     "<?xml version=\"1.0\"?><Relationships "
                     "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">" +
                         rels + "</Relationships>"});
  // Cell style indexes: 0 general, 1 built-in number format 14 (a date), 2 custom format 164
  // "h:mm:ss" (custom ids start at 164), 3 font 1, which is bold.
  entries.push_back(
      {"xl/styles.xml",
       "<?xml version=\"1.0\"?><styleSheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
       "<numFmts count=\"1\"><numFmt numFmtId=\"164\" formatCode=\"h:mm:ss\"/></numFmts>"
       "<fonts count=\"2\"><font><sz val=\"11\"/><name val=\"Calibri\"/></font><font><b/><sz val=\"11\"/>"
       "<name val=\"Calibri\"/></font></fonts>"
       "<fills count=\"2\"><fill><patternFill patternType=\"none\"/></fill><fill><patternFill "
       "patternType=\"gray125\"/></fill></fills><borders count=\"1\"><border><left/><right/><top/><bottom/>"
       "<diagonal/></border></borders><cellStyleXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" "
       "borderId=\"0\"/></cellStyleXfs>"
       "<cellXfs count=\"4\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\"/>"
       "<xf numFmtId=\"14\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyNumberFormat=\"1\"/>"
       "<xf numFmtId=\"164\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyNumberFormat=\"1\"/>"
       "<xf numFmtId=\"0\" fontId=\"1\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyFont=\"1\"/></cellXfs>"
       "</styleSheet>"});
  // The shared strings part is written even when spec.shared is empty, since the content types and
  // relationships always name it.
  std::string sst = "<?xml version=\"1.0\"?><sst xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">";
  for (const auto& si : spec.shared) sst += "<si>" + si + "</si>";
  entries.push_back({"xl/sharedStrings.xml", sst + "</sst>"});
  for (std::size_t i = 0; i < spec.sheets.size(); ++i) {
    entries.push_back({"xl/worksheets/sheet" + std::to_string(i + 1) + ".xml",
                       "<?xml version=\"1.0\"?>" + spec.sheet_prologue +
                           "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">" +
                           spec.sheets[i].head + "<sheetData>" + spec.sheets[i].rows + "</sheetData></worksheet>"});
  }
  // The same bytes are written to the file and returned; the temporary stream closes at the end of
  // the statement.
  const std::string bytes = common::build_zip(entries);
  std::ofstream(file, std::ios::binary) << bytes;
  return bytes;
}

std::string num(const std::string& ref, const std::string& value, int style) {
  // Style 0 omits the s attribute: num("B2", "7", 1) gives <c r="B2" s="1"><v>7</v></c>.
  return "<c r=\"" + ref + "\"" + (style ? " s=\"" + std::to_string(style) + "\"" : "") + "><v>" + value + "</v></c>";
}
std::string text(const std::string& ref, const std::string& value) {
  // The value is not escaped, so any markup in it becomes part of the cell.
  return "<c r=\"" + ref + "\" t=\"inlineStr\"><is><t>" + value + "</t></is></c>";
}
std::string shared(const std::string& ref, int index) {
  // index counts from zero into spec.shared.
  return "<c r=\"" + ref + "\" t=\"s\"><v>" + std::to_string(index) + "</v></c>";
}
std::string boolean(const std::string& ref, bool value) {
  return "<c r=\"" + ref + "\" t=\"b\"><v>" + (value ? "1" : "0") + "</v></c>";
}
std::string row(int number, const std::string& cells) {
  return "<row r=\"" + std::to_string(number) + "\">" + cells + "</row>";
}

// Reads the named part in 64 KiB chunks; the archive is discarded, not written, and a missing part
// throws only after that.
std::string part_bytes(const std::filesystem::path& file, const std::string& part) {
  int error = 0;
  zip_t* zip = zip_open(file.c_str(), ZIP_RDONLY, &error);
  if (!zip) throw std::runtime_error("not a zip: " + file.string());
  zip_file_t* f = zip_fopen(zip, part.c_str(), 0);
  std::string out;
  if (f) {
    char buffer[65536];
    zip_int64_t n;
    while ((n = zip_fread(f, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
    zip_fclose(f);
  }
  zip_discard(zip);
  if (!f) throw std::runtime_error("no part " + part);
  return out;
}

// Entry names in the archive's own order.
std::vector<std::string> part_names(const std::filesystem::path& file) {
  int error = 0;
  zip_t* zip = zip_open(file.c_str(), ZIP_RDONLY, &error);
  if (!zip) throw std::runtime_error("not a zip: " + file.string());
  std::vector<std::string> out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(zip, 0); ++i)
    out.push_back(zip_get_name(zip, static_cast<zip_uint64_t>(i), 0));
  zip_discard(zip);
  return out;
}

}  // namespace xlsxtest
