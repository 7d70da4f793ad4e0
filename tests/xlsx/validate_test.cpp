// Our workbooks read back by outside readers (openpyxl, LibreOffice Calc), and openpyxl's own
// workbooks read by us.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "common/files.hpp"
#include "src/tools/xlsx/excel_tools.hpp"
#include "tests/support/process_runner.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/xlsx/xlsx_fixtures.hpp"

namespace {

using namespace xlsxtest;

// Interpreter path used directly instead of a PATH lookup; SetUp skips every test here when it is
// missing.
constexpr const char* PYTHON = "/usr/bin/python3";  // Debian's modules work only under this one

class OutsideReaderTest : public testsupport::TempHomeTest {
 protected:
  void SetUp() override {
    // A skip rather than a failure: machines without the interpreter or its openpyxl module still
    // pass the suite.
    if (!std::filesystem::exists(PYTHON) || python("import openpyxl").status != 0) GTEST_SKIP() << "no openpyxl";
  }
  std::filesystem::path file(const std::string& name) const { return home() / name; }
  // A minimal environment: HOME is the temporary home, so any per-user files the readers make land
  // there; the UTF-8 locale matters for non-ASCII text such as 東京.
  std::vector<std::string> env() const { return {"HOME=" + home().string(), "PATH=/usr/bin:/bin", "LANG=C.UTF-8"}; }
  testsupport::ProcessResult python(const std::string& script) {
    // Runs `python3 -c script` with no further arguments and with the temporary home as working
    // directory.
    return testsupport::run_process(PYTHON, {"-c", script}, env(), home());
  }
  // Every sheet's values, as openpyxl reads them, and whether Keep!A1 is still bold.
  nlohmann::json openpyxl_view(const std::filesystem::path& path) {
    // No arguments follow the script, so sys.argv has one element and the path spliced in as a
    // quoted literal is the one loaded. Datetimes become ISO strings because json.dumps cannot
    // encode them; empty cells come out as None, then JSON null.
    const auto result = python(
        "import json, sys, datetime\n"
        "import openpyxl\n"
        "wb = openpyxl.load_workbook(sys.argv[1] if len(sys.argv) > 1 else '" +
        path.string() +
        "')\n"
        "out = {'sheets': wb.sheetnames, 'values': {}}\n"
        "for ws in wb.worksheets:\n"
        "    out['values'][ws.title] = [[c if not isinstance(c, datetime.datetime) else c.isoformat() for c in r]"
        " for r in ws.iter_rows(values_only=True)]\n"
        "if 'Keep' in wb.sheetnames:\n"
        "    out['bold'] = bool(wb['Keep']['A1'].font.b)\n"
        "print(json.dumps(out))\n");
    // EXPECT rather than ASSERT, because gtest's ASSERT only works in functions returning void; on
    // failure the parse below still runs on whatever was printed.
    EXPECT_EQ(result.status, 0) << result.err;
    return nlohmann::json::parse(result.out);
  }
  std::string run_tool(corvane::Tool& tool, nlohmann::json arguments) {
    // Only the answer's content text is kept for comparison.
    return corvane::run_tool(tool, arguments).content;
  }
  std::string write(const std::filesystem::path& path, const std::string& sheet, const std::string& rows,
                    const std::string& mode) {
    corvane::WriteExcelTool tool;
    // rows goes through verbatim as JSON text, so its key order is the one written in the test.
    return run_tool(tool, {{"file_path", path.string()}, {"sheet_name", sheet}, {"rows_json", rows}, {"mode", mode}});
  }
  // A workbook of openpyxl's making: a bold first sheet, a target sheet, a last sheet.
  void openpyxl_book(const std::filesystem::path& path) {
    // Keep is the renamed default sheet, with a bold A1; Sales has a header and three rows, the
    // last with three None cells; Last holds 9 in A1.
    const auto made = python(
        "import datetime, openpyxl\n"
        "from openpyxl.styles import Font\n"
        "wb = openpyxl.Workbook()\n"
        "ws = wb.active; ws.title = 'Keep'; ws['A1'] = 'bold'; ws['A1'].font = Font(b=True)\n"
        "t = wb.create_sheet('Sales')\n"
        "t.append(['name', 'amount', 'when', 'ok'])\n"
        "t.append(['東京', 500, datetime.datetime(2024, 3, 1, 12, 30), True])\n"
        "t.append(['b', 120.5, datetime.datetime(1999, 12, 31), False])\n"
        "t.append(['c', None, None, None])\n"
        "wb.create_sheet('Last')['A1'] = 9\n"
        "wb.save('" +
        path.string() + "')\n");
    // ASSERT inside a void helper returns only from the helper; the calling test carries on and
    // fails later on the missing file.
    ASSERT_EQ(made.status, 0) << made.err;
  }
};

// Of Sales' three data rows, 東京 passes on its later timestamp and b on ok == False even though its
// timestamp is earlier; c has None in both and fails both clauses, giving 2 / 3. Timestamps print
// with seconds, booleans as TRUE/FALSE.
TEST_F(OutsideReaderTest, OpenpyxlWorkbooksReadAsTheyShow) {
  openpyxl_book(file("made.xlsx"));
  corvane::QueryExcelTool query;
  EXPECT_EQ(run_tool(query, {{"file_path", file("made.xlsx").string()},
                             {"sheet_name", "Sales"},
                             {"filter_expr", "when >= '2000-01-01' or ok == False"},
                             {"output_format", "csv"}}),
            "Rows matched: 2 / 3\nColumns: name, amount, when, ok\n\n"
            "name,amount,when,ok\n東京,500,2024-03-01 12:30:00,TRUE\nb,120.5,1999-12-31 00:00:00,FALSE");
  corvane::InspectExcelTool inspect;
  const auto answer = nlohmann::json::parse(run_tool(inspect, {{"file_path", file("made.xlsx").string()}}));
  EXPECT_EQ(answer["sheet_count"], 3);
  // Index 1 is Sales: max_row 4 counts the header plus three data rows, and the four header cells
  // set max_column.
  EXPECT_EQ(answer["sheets"][1]["max_row"], 4);
  EXPECT_EQ(answer["sheets"][1]["max_column"], 4);
}

// In the expected rows, keys missing from a row read as null, and the formula object reads back as
// its text with a leading "=", while the plain "=1+1" string stays a string.
TEST_F(OutsideReaderTest, OurWorkbooksReadBackInOpenpyxl) {
  // A new workbook (libxlsxwriter).
  write(
      file("new.xlsx"), "Data",
      R"j([{"name": "a", "amount": 500, "ok": true, "note": "=1+1"}, {"name": "b", "amount": 120.5, "sum": {"formula": "SUM(B2:B3)"}}])j",
      "replace");
  const auto fresh = openpyxl_view(file("new.xlsx"));
  EXPECT_EQ(fresh["values"]["Data"], nlohmann::json::parse(R"j([["name","amount","ok","note","sum"],
      ["a",500,true,"=1+1",null],["b",120.5,null,null,"=SUM(B2:B3)"]])j"));

  // An openpyxl workbook patched: one sheet replaced, rows appended to another, a sheet added.
  openpyxl_book(file("made.xlsx"));
  write(file("made.xlsx"), "Sales", R"([{"k": "x", "v": 1}])", "replace");
  // Last already exists, so no header row is written: 2 and "two" go straight under the existing
  // 9.
  write(file("made.xlsx"), "Last", R"([{"a": 2}, {"a": "two"}])", "append");
  write(file("made.xlsx"), "Added", R"([{"f": {"formula": "1+2"}}])", "new_sheet");
  const auto view = openpyxl_view(file("made.xlsx"));
  // The added sheet goes last, and the other three keep their places.
  EXPECT_EQ(view["sheets"], nlohmann::json({"Keep", "Sales", "Last", "Added"}));
  EXPECT_EQ(view["values"]["Sales"], nlohmann::json::parse(R"([["k","v"],["x",1]])"));
  EXPECT_EQ(view["values"]["Last"], nlohmann::json::parse(R"([[9],[2],["two"]])"));
  EXPECT_EQ(view["values"]["Added"], nlohmann::json::parse(R"([["f"],["=1+2"]])"));
  // Keep's bold font survives the three writes to other sheets.
  EXPECT_EQ(view["bold"], true);
}

// After Keep is replaced, the CSV export shows that sheet, the first one: "a,b" must be quoted,
// "=x" stays literal text, and B3's formula B2*10 is computed by Calc from B2 = 2 to 20.
TEST_F(OutsideReaderTest, CalcReadsPatchedWorkbooks) {
  if (!std::filesystem::exists("/usr/bin/soffice")) GTEST_SKIP() << "no LibreOffice";
  openpyxl_book(file("made.xlsx"));
  write(file("made.xlsx"), "Keep", R"([{"name": "a,b", "n": 2}, {"name": "=x", "n": {"formula": "B2*10"}}])",
        "replace");
  const auto out = home() / "csv";
  // A private profile directory under the temporary home keeps the headless run off any real user
  // profile; the -env option takes it as a file URL.
  const auto result =
      testsupport::run_process("/usr/bin/soffice",
                               {"-env:UserInstallation=file://" + (home() / "lo-profile").string(), "--headless",
                                "--convert-to", "csv", "--outdir", out.string(), file("made.xlsx").string()},
                               env(), home());
  ASSERT_EQ(result.status, 0) << result.err;
  // The converter names its output after the input's stem.
  EXPECT_EQ(common::read_file(out / "made.csv"), "name,n\n\"a,b\",2\n=x,20\n");
}

// Calc turns a CSV into xlsx and the query reads it: the Oslo rows are 2 of 3, sorted by amount
// ascending, so 7 comes before 12.5, and the quoted "a, b" stays a single field.
TEST_F(OutsideReaderTest, CalcWorkbooksReadAsTheyShow) {
  if (!std::filesystem::exists("/usr/bin/soffice")) GTEST_SKIP() << "no LibreOffice";
  // The temporary stream is flushed and closed at the end of this statement, before the converter
  // runs.
  std::ofstream(file("calc.csv")) << "city,amount,note\nOslo,12.5,\"a, b\"\nLima,-3,\nOslo,7,x\n";
  const auto result =
      testsupport::run_process("/usr/bin/soffice",
                               {"-env:UserInstallation=file://" + (home() / "lo-profile").string(), "--headless",
                                "--convert-to", "xlsx", "--outdir", home().string(), file("calc.csv").string()},
                               env(), home());
  ASSERT_EQ(result.status, 0) << result.err;
  corvane::QueryExcelTool query;
  EXPECT_EQ(run_tool(query, {{"file_path", file("calc.xlsx").string()},
                             {"filter_expr", "city == 'Oslo'"},
                             {"sort_by", "amount"},
                             {"output_format", "csv"}}),
            "Rows matched: 2 / 3\nColumns: city, amount, note\n\ncity,amount,note\nOslo,7,x\nOslo,12.5,\"a, b\"");
}

}  // namespace
