// The connection manager, the `sql` tool and the routes against real PostgreSQL and MariaDB servers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/env.hpp"
#include "src/api/api_app.hpp"
#include "src/chat_aborted.hpp"
#include "src/db/db_manager.hpp"
#include "src/db/sql_tool.hpp"
#include "tests/db/db_servers.hpp"
#include "tests/support/process_runner.hpp"
#include "tests/support/temp_home.hpp"

namespace corvane::db {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// SQL and expected answers for one server kind; the repeated id column comes back as id_2, and
// exact numerics, dates and binary come back as text.
struct Dialect {
  const char* kind;
  const char* sleep_30;  // a statement that sleeps for 30 s
  const char* create;    // a table t(id, name) and 150 rows
  const char* fill;
  const char* values;  // one row of typed values
  json expected_values;
};

// Any kind other than postgresql gets the MariaDB dialect; PostgreSQL's values also cover NaN and
// jsonb, MariaDB's cover an accented string, and its fill uses a recursive CTE for the 150 rows.
const Dialect& dialect(const std::string& kind) {
  static const Dialect postgres{
      "postgresql",
      "SELECT pg_sleep(30)",
      "CREATE TABLE t (id integer PRIMARY KEY, name text)",
      "INSERT INTO t SELECT g, 'n' || g FROM generate_series(1, 150) g",
      "SELECT 1 AS id, 2 AS id, NULL AS nil, 1.5::float8 AS f, 'NaN'::float8 AS nan, true AS yes, "
      "12.50::numeric AS dec, DATE '2024-02-29' AS day, '\\x00ff'::bytea AS bin, '{\"a\": 1}'::jsonb AS doc",
      {{"id", 1},
       {"id_2", 2},
       {"nil", nullptr},
       {"f", 1.5},
       {"nan", "NaN"},
       {"yes", true},
       {"dec", "12.50"},
       {"day", "2024-02-29"},
       {"bin", "\\x00ff"},
       {"doc", "{\"a\": 1}"}}};
  static const Dialect mariadb{
      "mysql",
      "SELECT SLEEP(30)",
      "CREATE TABLE t (id integer PRIMARY KEY, name text)",
      "INSERT INTO t WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 150) "
      "SELECT x, CONCAT('n', x) FROM c",
      "SELECT 1 AS id, 2 AS id, NULL AS nil, CAST(1.5 AS DOUBLE) AS f, 12.50 AS `dec`, DATE '2024-02-29' AS day, "
      "x'00ff' AS bin, 'é' AS accent",
      {{"id", 1},
       {"id_2", 2},
       {"nil", nullptr},
       {"f", 1.5},
       {"dec", "12.50"},
       {"day", "2024-02-29"},
       {"bin", "\\x00ff"},
       {"accent", "é"}}};
  return kind == "postgresql" ? postgres : mariadb;
}

class ServerDbTest : public testsupport::TempHomeTest, public ::testing::WithParamInterface<std::string> {
 protected:
  // A server that cannot start fails the test by throwing; one not installed skips it. The server
  // is shared by every test of the run, so each test drops t and u and refills t with 150 rows.
  void SetUp() override {
    std::string absent;
    server_ = dbtest::database_server(GetParam(), absent);  // throws when the server fails to start
    if (!server_) GTEST_SKIP() << absent;
    manager_ = std::make_unique<DbManager>(home() / ".corvane" / "db");
    key_ = manager_->connect(info());
    run("DROP TABLE IF EXISTS t");
    run("DROP TABLE IF EXISTS u");
    run(dialect().create);
    run(dialect().fill);
  }

  const Dialect& dialect() const { return db::dialect(GetParam()); }

  // An empty password means the server's own.
  DBInfo info(const std::string& password = "") const {
    DBInfo info;
    info.db_type = server_->kind;
    info.host = "127.0.0.1";
    info.port = server_->port;
    info.database = server_->database;
    info.username = server_->username;
    info.password = password.empty() ? server_->password : password;
    return info;
  }

  // Builds a fresh sql tool per call over this manager with the given time-out; an empty key means
  // the fixture's connection.
  std::string run(const std::string& sql, std::optional<int> limit = std::nullopt, ToolCallContext context = {},
                  std::chrono::milliseconds timeout = std::chrono::seconds(600), const std::string& key = "") {
    json arguments = {{"connection_key", key.empty() ? key_ : key}, {"sql", sql}};
    if (limit) arguments["limit"] = *limit;
    return run_tool(*make_sql_tool({manager_.get(), timeout}), arguments, context).content;
  }

  // Parses without throwing; a non-object answer fails the expectation, and the discarded value is
  // still returned.
  json rows(const std::string& sql, std::optional<int> limit = std::nullopt) {
    const std::string answer = run(sql, limit);
    const json parsed = json::parse(answer, nullptr, false);
    EXPECT_TRUE(parsed.is_object()) << answer;
    return parsed;
  }

  std::int64_t count(const char* table) {
    return rows(std::string("SELECT count(*) AS n FROM ") + table)["rows"][0]["n"].get<std::int64_t>();
  }

  // Every byte under ~/.corvane.
  std::string all_files() const {
    std::string text;
    for (const auto& entry : fs::recursive_directory_iterator(home() / ".corvane")) {
      if (entry.is_regular_file()) text += testsupport::read_text(entry.path());
    }
    return text;
  }

  const dbtest::DbServer* server_ = nullptr;
  std::unique_ptr<DbManager> manager_;
  std::string key_;
};

// 150 rows under a limit of 100 answer 100 and truncated. The duplicate key fails the whole
// insert, so u stays empty, and a second statement is refused without running, so t keeps 150
// rows. RETURNING is checked only on PostgreSQL.
TEST_P(ServerDbTest, QueriesWritesAndFailures) {
  const json answer = rows("SELECT id, name FROM t ORDER BY id", 100);
  EXPECT_EQ(answer["row_count"], 100);
  EXPECT_EQ(answer["truncated"], true);
  EXPECT_EQ(answer["rows"][0], json({{"id", 1}, {"name", "n1"}}));
  EXPECT_EQ(run("UPDATE t SET name = 'x' WHERE id <= 3"), "SQL executed successfully. Rows affected: 3.");

  run("CREATE TABLE u (id integer PRIMARY KEY)");
  const std::string failed = run("INSERT INTO u (id) VALUES (1), (2), (1)");
  EXPECT_EQ(failed.rfind("Error executing SQL: ", 0), 0u) << failed;
  EXPECT_EQ(count("u"), 0) << "a failing statement leaves the database unchanged";

  const std::string two = run("SELECT 1; DROP TABLE t");
  EXPECT_EQ(two.rfind("Error executing SQL: ", 0), 0u) << two;
  EXPECT_EQ(count("t"), 150);
  EXPECT_EQ(rows("SELECT 1 AS one;")["rows"], json::array({{{"one", 1}}}));
  EXPECT_EQ(rows(dialect().values)["rows"][0], dialect().expected_values);
  EXPECT_EQ(manager_->list_tables(key_), (std::vector<std::string>{"t", "u"}));
  if (GetParam() == "postgresql") {
    EXPECT_EQ(rows("INSERT INTO u VALUES (7) RETURNING id")["rows"], json::array({{{"id", 7}}}));
    EXPECT_EQ(count("u"), 1);
  }
}

// Cancels 300 ms into a 30 s sleep; being ready within 20 s shows the sleep was cut short, and the
// count shows the connection serves afterwards. The 300 ms time-out then fails the same sleep with
// each server's own text.
TEST_P(ServerDbTest, CancelDuringASleepReturnsAtOnceAndTheTimeOutFails) {
  std::atomic<bool> cancel{false};
  ToolCallContext context;
  context.should_cancel = [&] { return cancel.load(); };
  auto call = std::async(std::launch::async, [&] {
    try {
      run(dialect().sleep_30, std::nullopt, context);
      return std::string("finished");
    } catch (const ChatAborted&) {
      return std::string("aborted");
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  cancel = true;
  ASSERT_EQ(call.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the statement was not cancelled";
  EXPECT_EQ(call.get(), "aborted");
  EXPECT_EQ(count("t"), 150) << "the pool still serves";

  const std::string timed_out = run(dialect().sleep_30, std::nullopt, {}, std::chrono::milliseconds(300));
  if (GetParam() == "postgresql") {
    EXPECT_EQ(timed_out, "Error executing SQL: canceling statement due to statement timeout");
  } else {
    EXPECT_EQ(timed_out, "Error executing SQL: Query execution was interrupted (max_statement_time exceeded)");
  }
}

TEST_P(ServerDbTest, ReadOnlyConnectionRefusesWritesAndSchemaChanges) {
  DBInfo read_only = info();
  read_only.read_only = true;
  // The flag belongs to the record, not the key: connecting again replaces the writable connection.
  const std::string key = manager_->connect(read_only);
  // The same details give the same key, so the read-only flag now applies to the fixture's
  // connection.
  ASSERT_EQ(key, key_);
  EXPECT_TRUE(manager_->get_database_info(key).read_only);
  for (const char* sql : {"DELETE FROM t", "CREATE TABLE v (x integer)", "DROP TABLE t"}) {
    const std::string answer = run(sql, std::nullopt, {}, std::chrono::seconds(600), key);
    EXPECT_EQ(answer.rfind("Error executing SQL: ", 0), 0u) << sql << ": " << answer;
  }
  EXPECT_EQ(rows("SELECT count(*) AS n FROM t")["rows"][0]["n"], 150);
}

// The password and its conninfo-like tail must appear in no file under ~/.corvane and in no child
// output. The child is this binary running only CacheChild with HOME and the key, so it reaches
// the server only through what this process stored.
TEST_P(ServerDbTest, QuotedPasswordConnectsIsNowhereOnDiskAndAnotherProcessUsesTheCache) {
  EXPECT_EQ(all_files().find(server_->password), std::string::npos);
  EXPECT_EQ(all_files().find("host=evil"), std::string::npos);
  const testsupport::ProcessResult child = testsupport::run_process(
      common::executable_path().string(),
      {"--gtest_also_run_disabled_tests", "--gtest_filter=CacheChild.DISABLED_RunsSqlOnACachedKey"},
      {"HOME=" + home().string(), "CORVANE_TEST_DB_KEY=" + key_}, home());
  EXPECT_EQ(child.status, 0) << child.out << child.err;
  EXPECT_NE(child.out.find("\"row_count\": 1"), std::string::npos) << child.out;
  EXPECT_EQ((child.out + child.err).find("host=evil"), std::string::npos);
}

TEST_P(ServerDbTest, WrongPasswordFailsWithTheFixedTextAndLeavesNothing) {
  // Disconnecting first lets the empty list at the end show that the failed connect stored
  // nothing.
  manager_->disconnect(key_);
  api::ApiRequest request;
  json body = {{"db_type", server_->kind}, {"host", "127.0.0.1"},           {"port", server_->port},
               {"database", "shop"},       {"username", server_->username}, {"password", "wrong"}};
  request.body = body.dump();
  // Only the connect route is called; a thrown error is turned into its response, which must be a
  // 400 whose body leaves out the username.
  for (const api::ApiRoute& route : api::database_routes(*manager_)) {
    if (route.path != "/databases/connect_database") continue;
    api::ApiResponse response;
    try {
      response = route.handler(request);
    } catch (...) {
      response = api::error_response(std::current_exception());
    }
    EXPECT_EQ(response.status, 400);
    EXPECT_EQ(response.body.find(server_->username), std::string::npos) << response.body;
  }
  EXPECT_TRUE(manager_->list_databases().empty());
}

// Each instance is named by its parameter.
INSTANTIATE_TEST_SUITE_P(Kinds, ServerDbTest, ::testing::Values("postgresql", "mysql"),
                         [](const auto& info) { return info.param; });

// Runs only as the child process of the cache test: a fresh process with the parent's HOME.
TEST(CacheChild, DISABLED_RunsSqlOnACachedKey) {
  // Builds the tool with no manager argument, so the key must resolve through the files under the
  // parent's HOME; the printed answer is what the parent searches.
  const auto key = common::get_env("CORVANE_TEST_DB_KEY");
  ASSERT_TRUE(key.has_value());
  const std::string answer = run_tool(*make_sql_tool(), {{"connection_key", *key}, {"sql", "SELECT 1 AS one"}}).content;
  std::printf("%s\n", answer.c_str());
  EXPECT_EQ(answer.rfind("{", 0), 0u);
}

}  // namespace
}  // namespace corvane::db
