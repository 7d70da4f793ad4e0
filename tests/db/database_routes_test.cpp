// The /databases routes over a manager of their own: answers, fixed failure texts, nothing secret shown.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "src/api/api_app.hpp"
#include "src/db/db_manager.hpp"
#include "tests/support/temp_home.hpp"

namespace corvane::api {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Status and parsed body of one answer; an empty body reads as JSON null.
struct Answer {
  int status;
  json body;
};

class DatabaseRoutesTest : public testsupport::TempHomeTest {
 protected:
  // Both the manager's files and the routes sit under the temporary home, and tests inspect the
  // manager directly. manager_ is declared before routes_, so it already exists when
  // database_routes receives it.
  DatabaseRoutesTest() : manager_(home() / ".corvane" / "db"), routes_(database_routes(manager_)) {}

  // A null body is sent as an empty string rather than the text null.
  Answer call(const std::string& method, const std::string& path, const json& body = nullptr,
              const std::map<std::string, std::string>& query = {}) {
    return call_raw(method, path, body.is_null() ? std::string() : body.dump(), query);
  }

  Answer call_raw(const std::string& method, const std::string& path, const std::string& body,
                  const std::map<std::string, std::string>& query) {
    // Finds the route by exact method and path and runs its handler. A thrown exception is turned
    // into the answer error_response builds, so the tests can check failure statuses and texts as
    // a client would see them.
    for (const ApiRoute& route : routes_) {
      if (route.method != method || route.path != path) continue;
      // Every database route is expected to be limited to local callers.
      EXPECT_EQ(route.guard, RouteGuard::local_only);
      ApiRequest request;
      request.method = method;
      request.path = path;
      request.query = query;
      request.body = body;
      ApiResponse response;
      try {
        response = route.handler(request);
      } catch (...) {
        response = error_response(std::current_exception());
      }
      // An empty body, such as the 204 answer of a disconnect, becomes null instead of failing to
      // parse.
      return {response.status, response.body.empty() ? json() : json::parse(response.body)};
    }
    ADD_FAILURE() << "no route " << method << " " << path;
    return {0, {}};
  }

  json sqlite_request(const std::string& path) const {
    // The type is capitalised and followed by a space, and the answers show it normalised to
    // sqlite. The username and password are set so the tests can check that neither appears in any
    // answer.
    return {{"db_type", "SQLite "}, {"database", "main"}, {"path", path}, {"username", "bob"}, {"password", "hunter2"}};
  }

  db::DbManager manager_;
  std::vector<ApiRoute> routes_;
};

TEST_F(DatabaseRoutesTest, ConnectListTablesAndDisconnect) {
  const Answer connected = call("POST", "/databases/connect_database", sqlite_request("~/data/a.db"));
  ASSERT_EQ(connected.status, 200) << connected.body;
  // The key holds the canonical absolute path the tilde expands to, under the temporary home.
  const std::string path = fs::weakly_canonical(home() / "data" / "a.db").string();
  const std::string key = "sqlite:" + path + ":main";
  EXPECT_EQ(connected.body,
            json({{"connection_key", key}, {"database", "main"}, {"db_type", "sqlite"}, {"connected", true}}));

  // Tables are created through the manager's own engine. b is created first, yet the listing below
  // is expected as a then b.
  manager_.get_engine(key)->acquire()->run("CREATE TABLE b (x)", {});
  manager_.get_engine(key)->acquire()->run("CREATE TABLE a (x)", {});
  const Answer tables = call("GET", "/databases/list_database_tables", nullptr, {{"connection_key", key}});
  EXPECT_EQ(tables.body, json({{"connection_key", key}, {"tables", {"a", "b"}}}));

  const Answer listed = call("GET", "/databases/list_connected_databases");
  EXPECT_EQ(listed.body, json({{"databases",
                                {{{"connection_key", key},
                                  {"database", "main"},
                                  {"db_type", "sqlite"},
                                  {"host", nullptr},
                                  {"port", nullptr},
                                  {"path", path}}}}}));
  // Neither the username nor the password may appear anywhere in the listing.
  EXPECT_EQ(listed.body.dump().find("bob"), std::string::npos);
  EXPECT_EQ(listed.body.dump().find("hunter2"), std::string::npos);

  EXPECT_EQ(call("DELETE", "/databases/disconnect_database", nullptr, {{"connection_key", key}}).status, 204);
  // A second disconnect of the same key answers 400 with a fixed text, not 204.
  const Answer again = call("DELETE", "/databases/disconnect_database", nullptr, {{"connection_key", key}});
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.body["detail"], "The specified database connection is not connected. Please verify the connection.");
}

TEST_F(DatabaseRoutesTest, UpdateMovesTheConnectionToItsNewKey) {
  const std::string old_key =
      call("POST", "/databases/connect_database", sqlite_request("~/a.db")).body["connection_key"];
  json update = sqlite_request("~/b.db");
  update["connection_key"] = old_key;
  const Answer updated = call("PUT", "/databases/update_database", update);
  ASSERT_EQ(updated.status, 200) << updated.body;
  // Pointing the update at another path changes the key. The listing then holds only the new key,
  // so no entry is left under the old one.
  EXPECT_NE(updated.body["connection_key"], old_key);
  const Answer listed = call("GET", "/databases/list_connected_databases");
  ASSERT_EQ(listed.body["databases"].size(), 1u);
  EXPECT_EQ(listed.body["databases"][0]["connection_key"], updated.body["connection_key"]);
}

struct BadRequest {
  const char* name;
  const char* method;
  const char* path;
  const char* body;
  std::map<std::string, std::string> query;
  int status;
  const char* detail;
};

TEST_F(DatabaseRoutesTest, BadRequestsAnswerTheFixedTexts) {
  const char* connect_failed =
      "Failed to connect to the database. Please verify the connection information and ensure the database is "
      "accessible.";
  const char* update_failed =
      "Failed to update the database connection. Please verify the updated connection information and ensure the "
      "database is accessible.";
  // Different causes share one fixed detail text per route: malformed JSON, an unsupported type, a
  // port given as text and a type this build cannot open all give the same connect text. An
  // unknown key when listing tables answers 404 rather than 400.
  const BadRequest cases[] = {
      {"not_json", "POST", "/databases/connect_database", "{", {}, 400, connect_failed},
      {"mssql",
       "POST",
       "/databases/connect_database",
       R"({"db_type":"mssql","database":"d","host":"h"})",
       {},
       400,
       connect_failed},
      {"port_text",
       "POST",
       "/databases/connect_database",
       R"({"db_type":"postgresql","database":"d","host":"h","port":"x"})",
       {},
       400,
       connect_failed},
      {"oracle",
       "POST",
       "/databases/connect_database",
       R"({"db_type":"oracle","database":"d","host":"h"})",
       {},
       400,
       connect_failed},
      {"update_unknown",
       "PUT",
       "/databases/update_database",
       R"({"connection_key":"sqlite:/x:main","db_type":"sqlite","database":"main","path":"/tmp/x.db"})",
       {},
       400,
       update_failed},
      {"update_without_key", "PUT", "/databases/update_database", R"({"db_type":"sqlite"})", {}, 400, update_failed},
      {"tables_unknown",
       "GET",
       "/databases/list_database_tables",
       nullptr,
       {{"connection_key", "nope"}},
       404,
       "The specified database connection does not exist. Please create the connection first. "},
  };
  for (const BadRequest& c : cases) {
    const Answer answer = call_raw(c.method, c.path, c.body ? c.body : "", c.query);
    EXPECT_EQ(answer.status, c.status) << c.name;
    EXPECT_EQ(answer.body["detail"], c.detail) << c.name;
  }
  // None of the failed requests may leave a connection behind.
  EXPECT_TRUE(manager_.list_databases().empty());
}

}  // namespace
}  // namespace corvane::api
