// The `sql` tool on SQLite: answers, limits, one statement per call, values, read-only, cancel and time-out.
#include "src/db/sql_tool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "src/chat_aborted.hpp"
#include "src/db/db_manager.hpp"
#include "src/tools/registry.hpp"
#include "tests/support/case_name.hpp"
#include "tests/support/temp_home.hpp"

namespace corvane::db {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::TempHomeTest;

// A CTE that runs for minutes unless stopped.
constexpr const char* ENDLESS =
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c";

// Each test gets a SQLite file in its temporary home with table t of 150 rows; ids 1 to 150 come
// from the INTEGER PRIMARY KEY, names n1 to n150.
class SqlToolTest : public TempHomeTest {
 protected:
  SqlToolTest() : manager_(home() / ".corvane" / "db") {
    DBInfo info;
    info.db_type = "sqlite";
    info.path = (home() / "t.db").string();
    info.database = "main";
    key_ = manager_.connect(info);
    run("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT)");
    run("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c LIMIT 150) INSERT INTO t (name) "
        "SELECT 'n' || x FROM c");
  }

  // Builds a fresh sql tool per call with the given time-out.
  std::string run(const std::string& sql, std::optional<int> limit = std::nullopt, ToolCallContext context = {},
                  std::chrono::milliseconds timeout = std::chrono::seconds(600)) {
    json arguments = {{"connection_key", key_}, {"sql", sql}};
    if (limit) arguments["limit"] = *limit;
    return run_tool(*make_sql_tool({&manager_, timeout}), arguments, context).content;
  }

  // Checks only that the answer parses, so an error text fails the expectation.
  json rows(const std::string& sql, std::optional<int> limit = std::nullopt) {
    const std::string answer = run(sql, limit);
    const json parsed = json::parse(answer, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << answer;
    return parsed;
  }

  DbManager manager_;
  std::string key_;
};

// 150 rows under a limit of 100 give 100 and truncated. A limit of 0 still answers one row, a
// limit above 150 answers all 150 untruncated, and an empty result answers row_count 0.
TEST_F(SqlToolTest, QueryAnswersAtMostTheLimitAndSaysWhenMoreCame) {
  const json answer = rows("SELECT id, name FROM t ORDER BY id", 100);
  EXPECT_EQ(answer["connection_key"], key_);
  EXPECT_EQ(answer["columns"], json({"id", "name"}));
  EXPECT_EQ(answer["row_count"], 100);
  EXPECT_EQ(answer["truncated"], true);
  EXPECT_EQ(answer["rows"][0], json({{"id", 1}, {"name", "n1"}}));
  EXPECT_EQ(rows("SELECT id FROM t", 0)["row_count"], 1);
  EXPECT_EQ(rows("SELECT id FROM t", 5000)["row_count"], 150);
  EXPECT_EQ(rows("SELECT id FROM t", 5000)["truncated"], false);
  EXPECT_EQ(rows("SELECT id FROM t WHERE id > 1000")["row_count"], 0);
}

// The new row gets id 151, one past the 150 filled rows, and the next count sees it.
TEST_F(SqlToolTest, WritesAnswerTheAffectedCountAndReturningAnswersRows) {
  EXPECT_EQ(run("UPDATE t SET name = 'x' WHERE id <= 3"), "SQL executed successfully. Rows affected: 3.");
  const json returned = rows("INSERT INTO t (name) VALUES ('new') RETURNING id");
  EXPECT_EQ(returned["rows"], json::array({{{"id", 151}}}));
  EXPECT_EQ(rows("SELECT count(*) AS n FROM t")["rows"][0]["n"], 151) << "the write was committed";
}

// The third value repeats key 1, and the failure rolls back the first two rows as well.
TEST_F(SqlToolTest, FailingStatementLeavesTheDatabaseUnchanged) {
  run("CREATE TABLE u (id INTEGER PRIMARY KEY)");
  const std::string answer = run("INSERT INTO u (id) VALUES (1), (2), (1)");
  EXPECT_EQ(answer.rfind("Error executing SQL: UNIQUE constraint failed", 0), 0u) << answer;
  EXPECT_EQ(rows("SELECT count(*) AS n FROM u")["rows"][0]["n"], 0);
}

// name labels the instance through CaseName; answer_prefix is what the answer must start with, {
// for a JSON result.
struct StatementCase {
  const char* name;
  const char* sql;
  const char* answer_prefix;
};

class OneStatement : public SqlToolTest, public ::testing::WithParamInterface<StatementCase> {};

// t must still hold 150 rows afterwards, so a DELETE or DROP after the first statement never ran.
TEST_P(OneStatement, OnlyTheFirstStatementMayHoldSql) {
  const std::string answer = run(GetParam().sql);
  EXPECT_EQ(answer.rfind(GetParam().answer_prefix, 0), 0u) << answer;
  EXPECT_EQ(rows("SELECT count(*) AS n FROM t")["rows"][0]["n"], 150) << "nothing after the first statement ran";
}

// Semicolons, comments and whitespace around one statement are accepted; any second statement,
// even after a comment, is refused.
INSTANTIATE_TEST_SUITE_P(
    Tails, OneStatement,
    ::testing::Values(StatementCase{"trailing_semicolon", "SELECT 1 AS one;", "{"},
                      StatementCase{"trailing_comments", "SELECT 1 AS one; -- done\n /* really */ ;", "{"},
                      StatementCase{"leading_semicolons", " ; SELECT 1 AS one", "{"},
                      StatementCase{"second_statement", "SELECT 1; DELETE FROM t",
                                    "Error executing SQL: only one statement per call is allowed"},
                      StatementCase{"second_after_comment", "SELECT 1; /* c */ DROP TABLE t",
                                    "Error executing SQL: only one statement per call is allowed"}),
    testsupport::CaseName{});

// Duplicate names get a numbered suffix, blobs come back as \x hex, and text that is not valid
// UTF-8 is answered as the string expected below instead of an error.
TEST_F(SqlToolTest, ValuesBecomeJsonOrText) {
  const json answer = rows(
      "SELECT 1 AS id, 2 AS id, NULL AS nil, 1.5 AS f, x'00ff' AS bin, CAST(x'61ff62' AS TEXT) AS bad, "
      "'é' AS accent");
  EXPECT_EQ(answer["columns"], json({"id", "id_2", "nil", "f", "bin", "bad", "accent"}));
  EXPECT_EQ(answer["rows"][0], json({{"id", 1},
                                     {"id_2", 2},
                                     {"nil", nullptr},
                                     {"f", 1.5},
                                     {"bin", "\\x00ff"},
                                     {"bad",
                                      "a\xEF\xBF\xBD"
                                      "b"},
                                     {"accent", "é"}}));
}

// A key never connected answers this text instead of an SQL error.
TEST_F(SqlToolTest, UnknownKeyAnswersTheNotConnectedText) {
  const std::string answer =
      run_tool(*make_sql_tool({&manager_}), {{"connection_key", "sqlite:/x:main"}, {"sql", "SELECT 1"}}).content;
  EXPECT_EQ(answer, "Error: Database connection 'sqlite:/x:main' is not connected.");
}

// The same file under another database name gives a second key; that read-only handle refuses the
// delete, and the writable one still sees 150 rows.
TEST_F(SqlToolTest, ReadOnlyConnectionRefusesWrites) {
  DBInfo info;
  info.db_type = "sqlite";
  info.path = (home() / "t.db").string();
  info.database = "ro";
  info.read_only = true;
  const std::string ro_key = manager_.connect(info);
  const std::string answer =
      run_tool(*make_sql_tool({&manager_}), {{"connection_key", ro_key}, {"sql", "DELETE FROM t"}}).content;
  EXPECT_EQ(answer.rfind("Error executing SQL: attempt to write a readonly database", 0), 0u) << answer;
  EXPECT_EQ(manager_.get_database_info(ro_key).read_only, true);
  EXPECT_EQ(rows("SELECT count(*) AS n FROM t")["rows"][0]["n"], 150);
}

// Cancels 200 ms into ENDLESS from another thread; the tool must throw ChatAborted instead of
// answering, and the same connection must serve the next query.
TEST_F(SqlToolTest, CancelStopsTheStatementAndRaisesChatAborted) {
  std::atomic<bool> cancel{false};
  ToolCallContext context;
  context.should_cancel = [&] { return cancel.load(); };
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel = true;
  });
  EXPECT_THROW(run(ENDLESS, std::nullopt, context), ChatAborted);
  canceller.join();
  EXPECT_EQ(rows("SELECT count(*) AS n FROM t")["rows"][0]["n"], 150) << "the handle still serves";
}

// ENDLESS under a 200 ms time-out answers the time-out text; the second query, with limit 2 and a
// 1 ms time-out, must still answer two rows and truncated.
TEST_F(SqlToolTest, TimeOutFailsTheStatementButNeverTheDrainOfKeptRows) {
  EXPECT_EQ(run(ENDLESS, std::nullopt, {}, std::chrono::milliseconds(200)),
            "Error executing SQL: canceling statement due to statement timeout");
  // All kept rows arrive at once; draining the rest takes longer than the time-out and still answers.
  const json answer =
      json::parse(run("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c LIMIT 3000000) SELECT x FROM c",
                      2, {}, std::chrono::milliseconds(1)));
  EXPECT_EQ(answer["row_count"], 2);
  EXPECT_EQ(answer["truncated"], true);
}

// A stand-in for the agent-bound tools, which this layer cannot build.
class NamedTool final : public Tool {
 public:
  // Names itself, takes any arguments, and its execute always answers ok.
  explicit NamedTool(std::string name) : name_(std::move(name)) {}
  std::string name() const override { return name_; }
  std::string description() const override { return name_; }
  json parameters() const override { return {{"type", "object"}, {"properties", json::object()}}; }
  ToolResult execute(const json&, const ToolCallContext&) override { return ToolResult("ok"); }

 private:
  std::string name_;
};

// Only the two bound tools are supplied; sql must come directly after report_files and before
// recall_operation_source, and its schema must require both arguments and refuse any others.
TEST(SqlToolSet, SqlComesRightAfterReportFilesAndBeforeRecall) {
  ToolSetPorts ports;
  ports.bound.report_files = [] { return std::make_shared<NamedTool>("report_files"); };
  ports.bound.recall_operation_source = [] { return std::make_shared<NamedTool>("recall_operation_source"); };
  std::vector<std::string> names;
  for (const auto& tool : make_tools(std::nullopt, std::nullopt, std::nullopt, ports)) names.push_back(tool->name());
  const auto sql = std::find(names.begin(), names.end(), "sql");
  ASSERT_NE(sql, names.end());
  ASSERT_NE(sql, names.begin());
  EXPECT_EQ(*std::prev(sql), "report_files");
  EXPECT_LT(sql, std::find(names.begin(), names.end(), "recall_operation_source"));
  const json schema = get_tool("sql")->schema();
  EXPECT_EQ(schema["function"]["parameters"]["required"], json({"connection_key", "sql"}));
  EXPECT_EQ(schema["function"]["parameters"]["additionalProperties"], false);
}

}  // namespace
}  // namespace corvane::db
