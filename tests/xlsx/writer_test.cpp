// write_excel: new workbooks, the patcher for existing ones, and the tool's own checks.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "common/files.hpp"
#include "src/tools/changed_files.hpp"
#include "src/tools/xlsx/excel_tools.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/xlsx/xlsx_fixtures.hpp"

namespace {

using namespace xlsxtest;

// Refuses every path; the tool's whole answer is then this message, and nothing is written.
class RefuseAll final : public corvane::PathGuard {
 public:
  std::optional<std::string> refusal(const std::filesystem::path&) const override { return "Refused by the guard."; }
};

// Each helper runs a tool against files in the temporary home; csv and sheet_names read results
// back through the query and inspect tools.
class WriteExcelTest : public testsupport::TempHomeTest {
 protected:
  std::filesystem::path file(const std::string& name) const { return home() / name; }
  std::string write(const std::filesystem::path& path, const std::string& sheet, const nlohmann::json& rows,
                    const std::string& mode, std::shared_ptr<const corvane::PathGuard> guard = nullptr) {
    corvane::ExcelToolOptions options;
    options.cwd = home();
    // The guard is only replaced when one is given; otherwise the options' own default stays.
    if (guard) options.write_guard = std::move(guard);
    corvane::WriteExcelTool tool(options);
    return corvane::run_tool(tool, {{"file_path", path.string()},
                                    {"sheet_name", sheet},
                                    {"rows_json", rows.is_string() ? rows.get<std::string>() : rows.dump()},
                                    {"mode", mode}})
        .content;
  }
  std::string csv(const std::filesystem::path& path, const std::string& sheet) {
    corvane::QueryExcelTool tool;
    const std::string answer =
        corvane::run_tool(
            tool, {{"file_path", path.string()}, {"sheet_name", sheet}, {"output_format", "csv"}, {"limit", 500}})
            .content;
    // The answer opens with "Rows matched" and "Columns" lines ended by a blank line; everything
    // after it is the CSV body. An answer without a blank line, such as an error, is returned
    // whole.
    const std::size_t body = answer.find("\n\n");
    return body == std::string::npos ? answer : answer.substr(body + 2);
  }
  std::vector<std::string> sheet_names(const std::filesystem::path& path) {
    corvane::InspectExcelTool tool;
    const auto answer = nlohmann::json::parse(corvane::run_tool(tool, {{"file_path", path.string()}}).content);
    std::vector<std::string> names;
    for (const auto& sheet : answer["sheets"]) names.push_back(sheet["name"]);
    return names;
  }
  // Three sheets, the first with a bold cell, and a calculation chain.
  void three_sheets(const std::filesystem::path& path) {
    BookSpec spec;
    // Keep's A1 uses style 3, the fixtures' bold style; the calculation chain names A2 of the
    // second sheet, Target, the sheet the tests replace.
    spec.sheets = {{"Keep", row(1, "<c r=\"A1\" s=\"3\" t=\"inlineStr\"><is><t>bold</t></is></c>")},
                   {"Target", row(1, text("A1", "old")) + row(2, num("A2", "1"))},
                   {"Last", row(1, num("A1", "9"))}};
    spec.calc_chain = true;
    write_book(path, spec);
  }
};

TEST_F(WriteExcelTest, NewWorkbookHoldsTheTable) {
  // Given as text: the keys' order is the columns' order.
  const std::string rows = R"j([
    {"name": "a", "amount": 500, "ok": true, "note": "=1+1"},
    {"name": "b", "amount": 120.5, "extra": {"k": [1, 2]}, "sum": {"formula": "SUM(B2:B3)"}},
    {"name": null, "amount": 12345678901234567890}
  ])j";
  // The out directory does not exist beforehand, so the writer has to create it.
  EXPECT_EQ(write(file("out/new.xlsx"), "Data", rows, "replace"),
            "Wrote 3 rows to " + file("out/new.xlsx").string() + " [Data] (mode=replace)");
  // Columns follow first appearance: extra and sum join from row two. The nested object is written
  // as its JSON text, quoted with doubled quotes in the CSV; the formula reads back as 0 because
  // no result is calculated on write; a null name leaves an empty cell; and an integer above the
  // signed 64-bit range comes back digit for digit.
  EXPECT_EQ(csv(file("out/new.xlsx"), "Data"),
            "name,amount,ok,note,extra,sum\n"
            "a,500,TRUE,=1+1,,\n"
            "b,120.5,,,\"{\"\"k\"\":[1,2]}\",0\n"
            ",12345678901234567890,,,,");
  // The text starting with "=" stays a text; only the formula object is a formula.
  const std::string sheet = part_bytes(file("out/new.xlsx"), "xl/worksheets/sheet1.xml");
  EXPECT_NE(sheet.find("<f>SUM(B2:B3)</f>"), std::string::npos);
  EXPECT_EQ(sheet.find("<f>1+1"), std::string::npos);
  // The written path must be on the list changed_files reports.
  const auto changed = corvane::changed_files();
  EXPECT_NE(std::find(changed.begin(), changed.end(), file("out/new.xlsx")), changed.end());
}

TEST_F(WriteExcelTest, AppendCreatesThenExtendsTheSheet) {
  const auto path = file("a.xlsx");
  // Appending to a file that does not exist creates the workbook and writes a header row from the
  // keys.
  EXPECT_EQ(write(path, "Log", nlohmann::json::parse(R"([{"n": 1, "t": "x"}])"), "append"),
            "Appended 1 rows to " + path.string() + " [Log]");
  EXPECT_EQ(sheet_names(path), std::vector<std::string>{"Log"});
  // Existing header cells are not matched: values go in the order of the new rows' keys.
  EXPECT_EQ(write(path, "Log", R"([{"t": "y", "n": 2}, {"n": 3, "z": "<&>"}])", "append"),
            "Appended 2 rows to " + path.string() + " [Log]");
  // Key order across the new rows is t, n, z, written under the old header n, t: {"t":"y","n":2}
  // gives y,2, and {"n":3,"z":"<&>"} gives ,3,<&>. The third column has no header, so the reader
  // names it Unnamed: 2, and "<&>" round-trips through XML escaping.
  EXPECT_EQ(csv(path, "Log"), "n,t,Unnamed: 2\n1,x,\ny,2,\n,3,<&>");
  // Four rows (header, one row, two rows) by three columns give A1:C4.
  EXPECT_NE(part_bytes(path, "xl/worksheets/sheet1.xml").find("<dimension ref=\"A1:C4\"/>"), std::string::npos);
  // An appended sheet beside the default "Sheet" of an otherwise empty workbook takes its place.
  BookSpec spec;
  spec.sheets = {{"Sheet", ""}};
  write_book(file("default.xlsx"), spec);
  write(file("default.xlsx"), "Named", nlohmann::json::parse(R"([{"a": 1}])"), "append");
  EXPECT_EQ(sheet_names(file("default.xlsx")), std::vector<std::string>{"Named"});
  EXPECT_EQ(csv(file("default.xlsx"), "Named"), "a\n1");
}

TEST_F(WriteExcelTest, ReplaceKeepsOtherSheetsAndPosition) {
  const auto path = file("three.xlsx");
  three_sheets(path);
  ::chmod(path.c_str(), 0640);
  // Bytes taken before the write, to show the styles and the untouched Keep sheet are carried over
  // unchanged.
  const std::string styles = part_bytes(path, "xl/styles.xml");
  const std::string keep = part_bytes(path, "xl/worksheets/sheet1.xml");
  EXPECT_EQ(write(path, "Target", nlohmann::json::parse(R"([{"fresh": "yes"}])"), "replace"),
            "Wrote 1 rows to " + path.string() + " [Target] (mode=replace)");
  EXPECT_EQ(sheet_names(path), (std::vector<std::string>{"Keep", "Target", "Last"}));
  EXPECT_EQ(csv(path, "Target"), "fresh\nyes");
  EXPECT_EQ(part_bytes(path, "xl/styles.xml"), styles);
  EXPECT_EQ(part_bytes(path, "xl/worksheets/sheet1.xml"), keep);
  // The calculation chain named cells of the old sheet: it goes, with every reference to it.
  const auto parts = part_names(path);
  EXPECT_EQ(std::find(parts.begin(), parts.end(), "xl/calcChain.xml"), parts.end());
  EXPECT_EQ(part_bytes(path, "xl/_rels/workbook.xml.rels").find("calcChain"), std::string::npos);
  EXPECT_EQ(part_bytes(path, "[Content_Types].xml").find("calcChain"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  // replace naming a sheet that does not exist adds it at the end.
  EXPECT_EQ(write(path, "Added", nlohmann::json::parse(R"([{"z": 1}])"), "replace"),
            "Wrote 1 rows to " + path.string() + " [Added] (mode=replace)");
  EXPECT_EQ(sheet_names(path), (std::vector<std::string>{"Keep", "Target", "Last", "Added"}));
  EXPECT_EQ(csv(path, "Added"), "z\n1");
}

TEST_F(WriteExcelTest, NewSheetThatExistsLeavesTheFileUnchanged) {
  const auto path = file("three.xlsx");
  three_sheets(path);
  const std::string before = common::read_file(path);
  // "target" clashes with "Target": sheet names are compared without regard to case, and the
  // refused write leaves the file byte for byte as before.
  EXPECT_EQ(write(path, "target", nlohmann::json::parse(R"([{"a": 1}])"), "new_sheet"),
            "Error: sheet 'target' already exists");
  EXPECT_EQ(common::read_file(path), before);
  EXPECT_EQ(write(path, "Fourth", nlohmann::json::parse(R"([{"a": 1}])"), "new_sheet"),
            "Wrote 1 rows to " + path.string() + " [Fourth] (mode=new_sheet)");
  EXPECT_EQ(sheet_names(path), (std::vector<std::string>{"Keep", "Target", "Last", "Fourth"}));
}

TEST_F(WriteExcelTest, BadRowsAndRefusalsAnswerErrors) {
  const auto path = file("x.xlsx");
  const struct {
    nlohmann::json rows;
    std::string expected;
  } cases[] = {
      {"[{\"a\": 1", "Error: invalid rows_json — [json.exception.parse_error.101]"},
      {nlohmann::json::parse("[1, 2]"), "Error: rows_json must be a JSON array of objects"},
      {nlohmann::json::parse("{\"a\": 1}"), "Error: rows_json must be a JSON array of objects"},
      {nlohmann::json::array(), "Error: rows_json is empty"},
      {"[{\"a\": " + std::string(200, '[') + std::string(200, ']') + "}]", "Error: rows_json is nested too deeply"},
      {"[{\"a\": {\"formula\": \"\"}}]", "Error: a formula cell needs a formula"},
  };
  for (const auto& c : cases) {
    const std::string answer = write(path, "S", c.rows, "replace");
    // rfind(expected, 0) == 0 is a starts-with test, so the parser's detail after the prefix can
    // vary. The two text cases with brackets pass as verbatim strings: 200 nested arrays inside
    // one value.
    EXPECT_EQ(answer.rfind(c.expected, 0), 0u) << answer;
  }
  EXPECT_EQ(write(path, "bad/name", nlohmann::json::parse(R"([{"a": 1}])"), "replace"),
            "Error: sheet name 'bad/name' may not contain any of [ ] : * ? / \\");
  EXPECT_EQ(write(path, "S", nlohmann::json::parse(R"([{"a": 1}])"), "replace", std::make_shared<RefuseAll>()),
            "Refused by the guard.");
  // None of the errors or the refusal created the file.
  EXPECT_FALSE(std::filesystem::exists(path));
}

// A writer killed half way leaves nothing of its own behind: not the target, and no scratch file
// where temporary files go. The workbook is large enough to take a while; the kill comes once the
// child holds its scratch file (a named one in TMPDIR, or an anonymous one in memory). The spreadsheet
// library's own temporary files are unlinked as soon as it makes them and are not looked for.
TEST_F(WriteExcelTest, AWriterKilledHalfWayLeavesNothingBehind) {
  const auto temp = home() / "tmp";
  std::filesystem::create_directories(temp);
  const auto target = file("big.xlsx");
  std::string rows = "[";
  // 200000 rows of {"n":i,"t":"row"}, large enough that the child is still writing when the parent
  // looks.
  for (int i = 0; i < 200000; ++i) rows += (i ? "," : "") + std::string(R"({"n":)") + std::to_string(i) + R"(,"t":"row"})";
  rows += "]";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child sets its own TMPDIR so its scratch file lands in the watched directory; _exit skips
  // atexit handlers and gtest teardown inherited from the parent.
  if (child == 0) {
    ::setenv("TMPDIR", temp.c_str(), 1);
    write(target, "Big", rows, "replace");
    ::_exit(0);
  }
  // Scratch files are recognised by a fixed marker in their file name.
  const auto ours = [](const std::filesystem::path& path) {
    return path.filename().string().find("corvane-xlsx") != std::string::npos;
  };
  const auto scratch_left = [&] {
    std::string names;
    for (const auto& entry : std::filesystem::directory_iterator(temp)) {
      if (ours(entry.path())) names += " " + entry.path().filename().string();
    }
    return names;
  };
  // A named scratch file shows in TMPDIR; an anonymous one shows only as a link under
  // /proc/<pid>/fd whose target still carries its name. A missing /proc entry only sets ec and
  // yields no entries.
  const auto holds_scratch = [&] {
    if (!scratch_left().empty()) return true;
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(child) + "/fd", ec)) {
      std::error_code link_ec;
      if (ours(std::filesystem::read_symlink(fd.path(), link_ec))) return true;
    }
    return false;
  };
  bool seen = false;
  // At most 20000 polls about 500 µs apart, roughly ten seconds plus the cost of each check.
  for (int i = 0; i < 20000 && !seen; ++i) {
    seen = holds_scratch();
    if (!seen) ::usleep(500);
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(seen) << "the writer was never seen at work";
  // If the child had finished on its own, the checks below would prove nothing about an
  // interrupted write.
  ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended before it was killed";
  EXPECT_EQ(scratch_left(), "") << "left in TMPDIR";
  // No partial workbook may appear at the final path.
  EXPECT_FALSE(std::filesystem::exists(target));
}

}  // namespace
