// The database connection routes: thin over the process's connection manager. Answers never carry a
// user name, a password or a driver's message; failures are the fixed texts below.
#include <nlohmann/json.hpp>

#include "common/json_util.hpp"
#include "src/api/api_app.hpp"
#include "src/db/db_manager.hpp"
#include "src/logging.hpp"

namespace corvane::api {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// A request body may be at most 64 KiB (65536 bytes), and it is parsed with the shared depth
// limit.
constexpr std::size_t MAX_BODY_BYTES = 64 << 10;
constexpr const char* CONNECT_FAILED =
    "Failed to connect to the database. Please verify the connection information and ensure the database is "
    "accessible.";
constexpr const char* UPDATE_FAILED =
    "Failed to update the database connection. Please verify the updated connection information and ensure the "
    "database is accessible.";
constexpr const char* UNKNOWN_CONNECTION =
    "The specified database connection does not exist. Please create the connection first. ";
constexpr const char* STALE_CONNECTION = "The database connection is no longer valid. Please reconnect the database.";
constexpr const char* TABLES_FAILED =
    "Failed to retrieve database tables. Please verify that the database connection is valid and accessible.";
constexpr const char* NOT_CONNECTED =
    "The specified database connection is not connected. Please verify the connection.";

// The logger is created once, on first use, as a function-local static.
const common::Logger& log() {
  static const common::Logger logger = get_logger("api.databases");
  return logger;
}

// Our own failure texts carry no secrets; anything else is named by kind only.
std::string failure_text() {
  // Must be called only inside a catch block: the bare throw rethrows the exception being handled,
  // and outside a handler it calls std::terminate. DbError texts pass through; any other exception
  // is reported only as a generic kind.
  try {
    throw;
  } catch (const db::DbError& error) {
    return error.what();
  } catch (const std::exception&) {
    return "unexpected failure";
  }
}

json request_body(const ApiRequest& request) {
  // A body that is too large or malformed throws here and lands in the route's catch-all, so it
  // also becomes a 400.
  return common::parse_json(request.body, common::kMaxJsonDepth, MAX_BODY_BYTES);
}

ordered_json connected_answer(db::DbManager& manager, const std::string& key) {
  // The description is fetched from the manager under the key it returned, so the answer reflects
  // what was actually stored.
  const db::PublicDescription description = manager.get_database_info(key);
  return {{"connection_key", key},
          {"database", description.database},
          {"db_type", description.db_type},
          {"connected", true}};
}

ordered_json listed(const db::PublicDescription& description) {
  ordered_json item;
  item["connection_key"] = description.connection_key;
  item["database"] = description.database;
  item["db_type"] = description.db_type;
  // An absent host, port or path is sent as an explicit null rather than being left out; read_only
  // is added only when it is true.
  item["host"] = description.host ? ordered_json(*description.host) : ordered_json(nullptr);
  item["port"] = description.port ? ordered_json(*description.port) : ordered_json(nullptr);
  item["path"] = description.path ? ordered_json(*description.path) : ordered_json(nullptr);
  if (description.read_only) item["read_only"] = true;
  return item;
}

std::string key_param(const ApiRequest& request) {
  // A missing connection_key becomes the empty string rather than an error and is passed on to the
  // manager like any other key.
  return request.query_param("connection_key").value_or("");
}

}  // namespace

std::vector<ApiRoute> database_routes(db::DbManager& manager) {
  std::vector<ApiRoute> routes;
  routes.push_back({"POST", "/databases/connect_database", "Connect a database for the sql tool", true,
                    RouteGuard::local_only, true, [&manager](const ApiRequest& request) {
                      // Every failure, including a bad body, is logged through failure_text and
                      // answered with the fixed CONNECT_FAILED text and status 400.
                      try {
                        const std::string key = manager.connect(db::info_from_json(request_body(request)));
                        return ApiResponse::json(200, connected_answer(manager, key));
                      } catch (...) {
                        log().warning("database connect failed — error={}", failure_text());
                        throw HttpError(400, CONNECT_FAILED);
                      }
                    }});
  routes.push_back({"PUT", "/databases/update_database", "Replace a database connection", true, RouteGuard::local_only,
                    true, [&manager](const ApiRequest& request) {
                      try {
                        const json body = request_body(request);
                        const auto key = body.find("connection_key");
                        // A missing or non-string key is thrown as a DbError so that its text
                        // reaches the log, while the client still sees only UPDATE_FAILED.
                        if (key == body.end() || !key->is_string()) throw db::DbError("connection_key is required.");
                        // The update may return a different key, and the answer describes the
                        // connection under that new key.
                        const std::string new_key =
                            manager.update_database(key->get<std::string>(), db::info_from_json(body));
                        return ApiResponse::json(200, connected_answer(manager, new_key));
                      } catch (...) {
                        log().warning("database update failed — error={}", failure_text());
                        throw HttpError(400, UPDATE_FAILED);
                      }
                    }});
  routes.push_back({"GET", "/databases/list_connected_databases", "Connected databases, sorted by key", false,
                    RouteGuard::local_only, true, [&manager](const ApiRequest&) {
                      // Starting from an empty array makes the answer "databases": [] when nothing
                      // is connected.
                      ordered_json databases = ordered_json::array();
                      for (const auto& description : manager.list_databases()) {
                        databases.push_back(listed(description));
                      }
                      return ApiResponse::json(200, {{"databases", databases}});
                    }});
  routes.push_back({"GET", "/databases/list_database_tables", "Tables of a connected database", false,
                    RouteGuard::local_only, true, [&manager](const ApiRequest& request) {
                      const std::string key = key_param(request);
                      // The unknown-key check runs before the try block, so its 404 is not turned
                      // into a 400 by the catch-all.
                      if (!manager.has_database_info(key)) throw HttpError(404, UNKNOWN_CONNECTION);
                      try {
                        ordered_json tables = manager.list_tables(key);
                        return ApiResponse::json(200, {{"connection_key", key}, {"tables", tables}});
                      } catch (const db::NotConnected&) {
                        throw HttpError(409, STALE_CONNECTION);
                      } catch (...) {
                        log().warning("listing database tables failed — error={}", failure_text());
                        throw HttpError(400, TABLES_FAILED);
                      }
                    }});
  routes.push_back({"DELETE", "/databases/disconnect_database", "Forget a database connection", false,
                    RouteGuard::local_only, true, [&manager](const ApiRequest& request) {
                      // disconnect returns false for a key it does not hold, which is answered
                      // with 400; success returns 204 with no body.
                      if (!manager.disconnect(key_param(request))) throw HttpError(400, NOT_CONNECTED);
                      return ApiResponse::no_content();
                    }});
  return routes;
}

}  // namespace corvane::api
