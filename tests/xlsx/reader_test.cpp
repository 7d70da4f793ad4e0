// Reading workbooks: inspect_excel's answer, cell texts, and the caps that keep hostile files cheap.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "src/tools/registry.hpp"
#include "src/tools/xlsx/excel_tools.hpp"
#include "src/tools/xlsx/sheet_query.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/xlsx/xlsx_fixtures.hpp"

namespace {

using namespace xlsxtest;
using corvane::InspectExcelTool;
using corvane::run_tool;

// Each test writes its own workbook under the temporary home. inspect runs inspect_excel with a
// sample row count and returns the tool's text, which is JSON on success or an Error text.
class InspectExcelTest : public testsupport::TempHomeTest {
 protected:
  std::filesystem::path file(const std::string& name) const { return home() / name; }
  std::string inspect(const std::filesystem::path& path, int sample_rows = 5) {
    InspectExcelTool tool;
    return run_tool(tool, {{"file_path", path.string()}, {"sample_rows", sample_rows}}).content;
  }
};

TEST_F(InspectExcelTest, ListsSheetsWithUsedSizesAndCellTexts) {
  BookSpec spec;
  // A phonetic guide (rPh) is not part of a cell's text.
  spec.shared = {"<t>name</t>", "<r><t>東京</t></r><rPh sb=\"0\" eb=\"2\"><t>トウキョウ</t></rPh>"};
  // Row 2 covers each cell kind: a shared string with a phonetic run, a number, a styled date
  // serial, a boolean, a formula with a cached value and a number in style 2. Row 3 has a formula
  // without a cached value and an empty styled cell at L3.
  spec.sheets = {{"Data", row(1, shared("A1", 0) + text("B1", "amount") + text("C1", "when") + text("D1", "ok") +
                                     text("E1", "total") + text("F1", "at")) +
                              row(2, shared("A2", 1) + num("B2", "500") + num("C2", "45352", 1) + boolean("D2", true) +
                                         // a formula with its cached result, and one without any
                                         "<c r=\"E2\"><f>B2*2</f><v>1000</v></c><c r=\"F2\" s=\"2\"><v>0.5</v></c>") +
                              row(3, num("B3", "120.5") + "<c r=\"E3\"><f>B3*2</f></c>" + "<c r=\"L3\" s=\"3\"/>")},
                 {"Empty", ""}};
  write_book(file("a.xlsx"), spec);

  const auto answer = nlohmann::ordered_json::parse(inspect(file("a.xlsx"), 2));
  EXPECT_EQ(answer["file_path"], file("a.xlsx").string());
  EXPECT_EQ(answer["sheet_count"], 2);
  const auto& data = answer["sheets"][0];
  EXPECT_EQ(data["name"], "Data");
  EXPECT_EQ(data["max_row"], 3);
  EXPECT_EQ(data["max_column"], 12);  // the styled empty L3 counts, as spreadsheet programs count it
  // sample_rows 2 gives two preview rows. The sheet is 12 columns wide, but each preview row stops
  // at ten cells.
  ASSERT_EQ(data["preview"].size(), 2u);
  EXPECT_EQ(data["preview"][0].size(), 10u);  // at most ten cells per row
  const std::vector<std::string> second(data["preview"][1].begin(), data["preview"][1].begin() + 6);
  // Only the base text of the shared string is read, style 2 shows 0.5 as the time of half a day,
  // and the formula shows its cached result.
  EXPECT_EQ(second, (std::vector<std::string>{"東京", "500", "2024-03-01 00:00:00", "TRUE", "1000", "12:00:00"}));
  EXPECT_EQ(answer["sheets"][1]["name"], "Empty");
  // An empty sheet still reports one row and one blank cell.
  EXPECT_EQ(answer["sheets"][1]["max_row"], 1);
  EXPECT_EQ(answer["sheets"][1]["preview"], nlohmann::ordered_json::parse("[[\"\"]]"));
}

TEST_F(InspectExcelTest, UsedSizeIsTheRecordedOneUnlessCellsReachFurther) {
  BookSpec spec;
  // Recorded's dimension A1:D7 reaches past its cells and is kept as 7 by 4. Stale's dimension A1
  // falls short of the cell at C3, so the cells win with 3 by 3.
  spec.sheets = {{"Recorded", row(2, num("B2", "1")), "<dimension ref=\"A1:D7\"/>"},
                 {"Stale", row(3, num("C3", "1")), "<dimension ref=\"A1\"/>"}};
  write_book(file("dim.xlsx"), spec);
  const auto answer = nlohmann::json::parse(inspect(file("dim.xlsx"), 1));
  EXPECT_EQ(answer["sheets"][0]["max_row"], 7);
  EXPECT_EQ(answer["sheets"][0]["max_column"], 4);
  EXPECT_EQ(answer["sheets"][1]["max_row"], 3);
  EXPECT_EQ(answer["sheets"][1]["max_column"], 3);
}

TEST_F(InspectExcelTest, DatesFollowTheWorkbooksDateSystem) {
  // Serials 0, 59 and 61.75 are read under both date systems, and the fraction .75 shows as 18:00
  // in each. In the 1900 system serial 60 has no real day, so 59 and 61 land on consecutive
  // calendar days.
  for (const bool date1904 : {false, true}) {
    BookSpec spec;
    spec.date1904 = date1904;
    spec.sheets = {{"S", row(1, num("A1", "0", 1) + num("B1", "59", 1) + num("C1", "61.75", 1))}};
    write_book(file("d.xlsx"), spec);
    const auto answer = nlohmann::json::parse(inspect(file("d.xlsx")));
    const auto& cells = answer["sheets"][0]["preview"][0];
    if (date1904) {
      EXPECT_EQ(cells, nlohmann::json({"1904-01-01 00:00:00", "1904-02-29 00:00:00", "1904-03-02 18:00:00"}));
    } else {
      EXPECT_EQ(cells, nlohmann::json({"1899-12-31 00:00:00", "1900-02-28 00:00:00", "1900-03-01 18:00:00"}));
    }
  }
}

TEST_F(InspectExcelTest, BadInputAnswersErrorTexts) {
  // A text file named .xlsx, a directory with that name and a sheet whose XML declares nested
  // entities each end as an error text; the last is refused because it has a DOCTYPE at all.
  std::ofstream(file("plain.xlsx")) << "not a zip at all";
  std::filesystem::create_directory(file("dir.xlsx"));
  BookSpec doctype;
  doctype.sheet_prologue = "<!DOCTYPE worksheet [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;\">]>";
  doctype.sheets = {{"S", row(1, text("A1", "&b;"))}};
  write_book(file("doctype.xlsx"), doctype);

  const struct {
    std::string path;
    std::string expected;
  } cases[] = {
      {"missing.xlsx", "Error: " + file("missing.xlsx").string() + " not found"},
      {"plain.xlsx", "Error: file is not an .xlsx workbook"},
      {"dir.xlsx", "Error: not a regular file"},
      {"doctype.xlsx", "Error: a workbook part declares a DOCTYPE"},
  };
  for (const auto& c : cases) {
    // Only the start of each answer is compared; the second inspect call just builds the failure
    // message.
    EXPECT_EQ(inspect(file(c.path)).rfind(c.expected, 0), 0u) << c.path << ": " << inspect(file(c.path));
  }
}

// Flips the declared size of the first entry named `part` in both zip headers.
void claim_size(std::string& zip, const std::string& part, std::uint32_t size) {
  // Scans local headers (PK 03 04), then central directory headers (PK 01 02). Per the zip format,
  // their fixed parts are 30 and 46 bytes long, the name length is at offset 26 or 28 and the
  // uncompressed size at 22 or 24, all little-endian.
  for (const char* signature : {"PK\x03\x04", "PK\x01\x02"}) {
    // Each search resumes four bytes past the last hit, so every header carrying the signature is
    // visited.
    for (std::size_t at = zip.find(signature); at != std::string::npos; at = zip.find(signature, at + 4)) {
      const bool local = signature[2] == 3;
      const std::size_t name_at = at + (local ? 30 : 46);
      const std::size_t name_length = static_cast<unsigned char>(zip[at + (local ? 26 : 28)]) |
                                      static_cast<unsigned char>(zip[at + (local ? 27 : 29)]) << 8;
      // Only headers naming exactly part are patched.
      if (zip.compare(name_at, name_length, part) != 0) continue;
      const std::size_t size_at = at + (local ? 22 : 24);
      // Writes size as four little-endian bytes.
      for (int i = 0; i < 4; ++i) zip[size_at + i] = static_cast<char>(size >> (8 * i) & 0xff);
    }
  }
}

TEST_F(InspectExcelTest, ZipBombsAreRefusedBeforeInflating) {
  BookSpec spec;
  spec.sheets = {{"S", row(1, num("A1", "1"))}};
  std::string bytes = write_book(file("bomb.xlsx"), spec);
  // A sheet that claims 4 GB is refused from its header alone.
  claim_size(bytes, "xl/worksheets/sheet1.xml", 0xFFFFFFF0u);
  // The patched bytes replace the file that write_book made, so the reader sees the huge claimed
  // size in both headers.
  std::ofstream(file("bomb.xlsx"), std::ios::binary | std::ios::trunc) << bytes;
  EXPECT_NE(inspect(file("bomb.xlsx")).find("more than the reading limit (a zip bomb?)"), std::string::npos);

  // A sheet of real, highly compressible rows passes the ratio check only up to its limit.
  std::string rows;
  // 3000 rows of two cells make 6000 cells of repetitive XML, which deflates far beyond a ratio of
  // 2.
  for (int r = 1; r <= 3000; ++r) rows += row(r, num("A" + std::to_string(r), "1") + num("B" + std::to_string(r), "1"));
  spec.sheets = {{"S", rows}};
  write_book(file("dense.xlsx"), spec);
  // With the ratio checked from 1024 bytes at a maximum of 2, the sheet is refused. limits is
  // reset before each later check, so only one cap applies at a time.
  corvane::xlsx::ReadLimits limits;
  limits.ratio_checked_from = 1024;
  limits.max_ratio = 2;
  EXPECT_THROW(corvane::xlsx::inspect_workbook(file("dense.xlsx"), 1, {}, limits), corvane::xlsx::XlsxError);
  limits = {};
  // 6000 cells exceed a cap of 5000, and the message is checked exactly.
  limits.max_cells = 5000;
  try {
    corvane::xlsx::inspect_workbook(file("dense.xlsx"), 1, {}, limits);
    ADD_FAILURE() << "the cell cap did not hold";
  } catch (const corvane::xlsx::XlsxError& e) {
    EXPECT_STREQ(e.what(), "a sheet holds more cells than the reading limit");
  }
  limits = {};
  // A 1000-byte cap on an inflated part also refuses the sheet, while the default limits read it
  // without error.
  limits.max_part_bytes = 1000;
  EXPECT_THROW(corvane::xlsx::inspect_workbook(file("dense.xlsx"), 1, {}, limits), corvane::xlsx::XlsxError);
  EXPECT_NO_THROW(corvane::xlsx::inspect_workbook(file("dense.xlsx"), 1));
}

TEST_F(InspectExcelTest, BrokenSheetsAnswerErrorsNotCrashes) {
  // good holds a shared string and a boolean, so its cuts break inside different kinds of
  // elements.
  const std::string good = row(1, text("A1", "a") + shared("B1", 0)) + row(2, num("A2", "1") + boolean("B2", true));
  // XFE is one column past XFD, the last column a sheet allows. Rows must rise in order, and index
  // 7 does not exist in a shared table of one string.
  std::vector<std::pair<std::string, std::string>> cases = {
      {"column past XFD", row(1, num("XFE1", "1"))},
      {"rows out of order", row(2, num("A2", "1")) + row(1, num("A1", "1"))},
      {"missing shared string", row(1, shared("A1", 7))},
      {"malformed number", row(1, num("A1", "12abc"))},
      {"unbalanced", "<row r=\"1\"><c r=\"A1\"><v>1</v></row>"},
  };
  // Every cut of a good sheet is malformed XML somewhere.
  for (std::size_t cut = 1; cut < good.size(); cut += 5)
    cases.emplace_back("cut at " + std::to_string(cut), good.substr(0, cut));
  // Each case is written as the only sheet and must end as an Error text rather than a crash or an
  // exception; the cuts run every five bytes through the good rows.
  for (const auto& [what, rows] : cases) {
    BookSpec spec;
    spec.shared = {"<t>s</t>"};
    spec.sheets = {{"S", rows}};
    write_book(file("broken.xlsx"), spec);
    EXPECT_EQ(inspect(file("broken.xlsx")).rfind("Error: ", 0), 0u) << what;
  }
}

TEST(ExcelToolSet, SpreadsheetToolsFollowSqlInTheToolSet) {
  std::vector<std::string> names;
  // The order of make_tools matters here: sql must be followed directly by the three spreadsheet
  // tools, and the size check keeps sql + 4 inside the list.
  for (const auto& tool : corvane::make_tools()) names.push_back(tool->name());
  const auto sql = std::find(names.begin(), names.end(), "sql");
  ASSERT_NE(sql, names.end());
  ASSERT_GE(names.end() - sql, 4);
  EXPECT_EQ(std::vector<std::string>(sql + 1, sql + 4),
            (std::vector<std::string>{"inspect_excel", "query_excel", "write_excel"}));
}

}  // namespace
