// query_excel: the table read from a sheet, the filter language, selection, sorting and formats.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "src/chat_aborted.hpp"
#include "src/tools/xlsx/excel_tools.hpp"
#include "src/tools/xlsx/filter.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/xlsx/xlsx_fixtures.hpp"

namespace {

using namespace xlsxtest;

// Each test gets a fresh workbook in the temporary home. Orders repeats the header status (the
// second becomes status.1), leaves out row 4, leaves some cells blank, puts text in amount and
// gives column E style 1, which the tests read as dates. Second has a blank header between two k
// headers.
class QueryExcelTest : public testsupport::TempHomeTest {
 protected:
  QueryExcelTest() {
    BookSpec spec;
    spec.sheets = {
        {"Orders", row(1, text("A1", "id") + text("B1", "status") + text("C1", "amount") + text("D1", "unit price") +
                              text("E1", "day") + text("F1", "status")) +
                       row(2, num("A2", "1") + text("B2", "open") + num("C2", "500") + num("D2", "2.5") +
                                  num("E2", "45352", 1) + text("F2", "x")) +
                       row(3, num("A3", "2") + text("B3", "closed") + num("C3", "1500") + num("E3", "45383", 1)) +
                       // row 4 is absent: an empty record between two others
                       row(5, num("A5", "3") + text("B5", "open") + num("C5", "120.5") + num("D5", "7")) +
                       row(6, num("A6", "4") + text("B6", "a, \"b\"") + text("C6", "n/a"))},
        {"Second",
         row(1, text("A1", "k") + text("C1", "k")) + row(2, num("A2", "1") + num("B2", "2") + num("C2", "3"))}};
    write_book(path(), spec);
  }
  std::filesystem::path path() const { return home() / "orders.xlsx"; }
  // The file path is always added to the given arguments, so tests pass only the query options.
  std::string query(nlohmann::json arguments) {
    arguments["file_path"] = path().string();
    corvane::QueryExcelTool tool;
    return corvane::run_tool(tool, arguments).content;
  }
};

TEST_F(QueryExcelTest, TextTableOfTheWholeSheet) {
  // The sheet counts 5 records because the missing row 4 becomes an empty record. Each column is
  // padded to the wider of its header and its longest value, the last column included, and the
  // table has no trailing newline.
  EXPECT_EQ(query({{"columns", {"id", "status", "amount"}}}),
            "Rows matched: 5 / 5\nColumns: id, status, amount\n\n"
            "id | status | amount\n"
            "---+--------+-------\n"
            "1  | open   | 500   \n"
            "2  | closed | 1500  \n"
            "   |        |       \n"
            "3  | open   | 120.5 \n"
            "4  | a, \"b\" | n/a   ");
}

TEST_F(QueryExcelTest, FiltersSelectRows) {
  // The cases cover and/or, backticked names with spaces or dots, the &, | and ~ operators, in
  // with lists and tuples, chained comparisons, a date column compared with text, and == against a
  // one-element list. A missing value is unequal to everything and in no list, so it passes != and
  // the negated tests.
  const struct {
    const char* filter;
    const char* ids;  // the matched ids, as csv lines
  } cases[] = {
      {"status == \"open\" and amount > 400", "1"},
      {"status == 'open' or id == 2", "1\n2\n3"},
      {"`unit price` >= 5", "3"},
      {"status in [\"closed\", \"open\"] & ~(id == 1)", "2\n3"},
      {"status not in ('open',)", "2\n\n4"},  // a missing status is in no list
      {"not status == 'open'", "2\n\n4"},
      {"`unit price` != 2.5", "2\n\n3\n4"},  // missing values differ from everything
      {"day >= '2024-03-15'", "2"},
      {"day == \"2024-03-01\"", "1"},
      {"1 < id <= 3", "2\n3"},
      {"status == ['closed']", "2"},
      {"(id == 1) | (id == 4) and True", "1\n4"},
      {"`status.1` == 'x'", "1"},
  };
  // Only id is asked for, as csv, so the text after the blank line and the id header is the list
  // of matched ids. The empty record shows as an empty line, and a filter matching nothing leaves
  // nothing after the header.
  for (const auto& c : cases) {
    const std::string answer = query({{"filter_expr", c.filter}, {"columns", {"id"}}, {"output_format", "csv"}});
    const std::size_t body = answer.find("\n\nid");
    ASSERT_NE(body, std::string::npos) << c.filter << ": " << answer;
    const std::string ids = answer.substr(body + 4);
    EXPECT_EQ(ids, std::string(c.ids).empty() ? "" : "\n" + std::string(c.ids)) << c.filter;
  }
}

TEST_F(QueryExcelTest, ErrorsNameTheProblem) {
  const struct {
    nlohmann::json arguments;
    const char* expected;
  } cases[] = {
      {{{"columns", {"id", "nope", "gone"}}}, "Error: columns not found: nope, gone"},
      {{{"sort_by", "nope"}}, "Error: sort column not found: nope"},
      {{{"filter_expr", "amount > 'big'"}}, "Error: cannot compare a number with a text using '>'"},
      {{{"filter_expr", "amount >"}}, "Error: invalid filter expression: unexpected end of expression at position 9"},
      {{{"filter_expr", "price > 1"}}, "Error: name 'price' is not defined"},
      {{{"filter_expr", "__import__('os').system('id')"}}, "Error: name '__import__' is not defined"},
      {{{"filter_expr", std::string(200, '(') + "id == 1" + std::string(200, ')')}},
       "Error: invalid filter expression: nested too deeply"},
      {{{"sheet_name", "Nope"}}, "Error: sheet 'Nope' not found (sheets: Orders, Second)"},
  };
  // Each answer is only checked to start with the expected text. Python-style calls such as
  // __import__ are treated as unknown column names, and 200 levels of brackets exceed the nesting
  // limit.
  for (const auto& c : cases) {
    const std::string answer = query(c.arguments);
    EXPECT_EQ(answer.rfind(c.expected, 0), 0u) << c.arguments.dump() << ": " << answer;
  }
}

TEST_F(QueryExcelTest, SortLimitAndNoMatch) {
  // Sorting by amount in descending order puts row 4's text n/a ahead of 1500 and 500, so the
  // first three ids are 4, 2 and 1, followed by a note that only three rows show.
  EXPECT_EQ(
      query({{"sort_by", "amount"}, {"ascending", false}, {"columns", {"id"}}, {"output_format", "csv"}, {"limit", 3}}),
      "Rows matched: 5 / 5\nColumns: id\n\nid\n4\n2\n1\n... showing first 3 rows");
  // A limit of 0 still shows one row.
  EXPECT_EQ(query({{"columns", {"id"}}, {"limit", 0}, {"output_format", "csv"}}),
            "Rows matched: 5 / 5\nColumns: id\n\nid\n1\n... showing first 1 rows");
  // With no matches, the table keeps only its header and rule.
  EXPECT_EQ(query({{"filter_expr", "id > 100"}, {"columns", {"id", "amount"}}}),
            "Rows matched: 0 / 5\nColumns: id, amount\n\nid | amount\n---+-------");
}

TEST_F(QueryExcelTest, LimitIsAtMostFiveHundred) {
  std::string rows = row(1, text("A1", "n"));
  // Rows 2 to 601 hold 600 records, each numbered by its row.
  for (int r = 2; r <= 601; ++r) rows += row(r, num("A" + std::to_string(r), std::to_string(r)));
  BookSpec spec;
  spec.sheets = {{"Many", rows}};
  write_book(path(), spec);
  // The asked limit of 5000 is cut to 500, so records 2 to 501 show. Newlines: three after the
  // first three lines, one after the header n and one after each of the 500 values, 504 in all.
  const std::string answer = query({{"limit", 5000}, {"output_format", "csv"}});
  EXPECT_EQ(answer.rfind("Rows matched: 600 / 600\nColumns: n\n\nn\n2\n", 0), 0u);
  EXPECT_EQ(std::count(answer.begin(), answer.end(), '\n'), 3 + 500 + 1);
  EXPECT_NE(answer.find("\n501\n... showing first 500 rows"), std::string::npos);
  // After the rewrite, the error names only the column that is absent from the new sheet.
  EXPECT_EQ(query({{"columns", {"n", "gone"}}}), "Error: columns not found: gone");
}

TEST_F(QueryExcelTest, JsonAndCsvBodies) {
  const std::string json_answer =
      query({{"filter_expr", "id >= 3"}, {"columns", {"id", "status", "day"}}, {"output_format", "json"}});
  // The JSON body follows the first blank line. Blank day cells become null and numbers stay
  // numbers.
  const auto rows = nlohmann::json::parse(json_answer.substr(json_answer.find("\n\n") + 2));
  EXPECT_EQ(rows,
            nlohmann::json::parse(R"([{"id":3,"status":"open","day":null},{"id":4,"status":"a, \"b\"","day":null}])"));
  // In csv, a value holding a comma or a quote is wrapped in quotes and its inner quotes are
  // doubled.
  EXPECT_EQ(query({{"filter_expr", "id == 4"}, {"columns", {"status", "amount"}}, {"output_format", "csv"}}),
            "Rows matched: 1 / 5\nColumns: status, amount\n\nstatus,amount\n\"a, \"\"b\"\"\",n/a");
  // A blank header becomes Unnamed: plus its zero-based column index, and a repeated header gets
  // .1.
  EXPECT_EQ(query({{"sheet_name", "Second"}, {"output_format", "csv"}}),
            "Rows matched: 1 / 1\nColumns: k, Unnamed: 1, k.1\n\nk,Unnamed: 1,k.1\n1,2,3");
}

TEST_F(QueryExcelTest, CancelledReadsRaiseChatAborted) {
  corvane::QueryExcelTool tool;
  corvane::ToolCallContext context;
  // A cancel check that always returns true makes the read stop with ChatAborted thrown out of
  // run_tool, not with an error text.
  context.should_cancel = [] { return true; };
  EXPECT_THROW(corvane::run_tool(tool, {{"file_path", path().string()}}, context), corvane::ChatAborted);
}

TEST(FilterParser, LimitsLengthAndDepth) {
  const std::vector<std::string> columns{"a"};
  // A filter one character over MAX_FILTER_LENGTH is refused even though it is only spaces. A
  // hundred nested not operators exceed the depth limit, while two do not.
  EXPECT_THROW(corvane::xlsx::Filter(std::string(corvane::xlsx::MAX_FILTER_LENGTH + 1, ' '), columns),
               corvane::xlsx::XlsxError);
  std::string nots;
  for (int i = 0; i < 100; ++i) nots += "not ";
  EXPECT_THROW(corvane::xlsx::Filter(nots + "a", columns), corvane::xlsx::XlsxError);
  EXPECT_NO_THROW(corvane::xlsx::Filter("not not a", columns));
}

}  // namespace
