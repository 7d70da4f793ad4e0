/*
 * Builds the route table the server mounts: the chat stream, a health check, the session, database
 * and local-runtime groups, an empty provider list when connectors are off, and then the OpenAPI
 * document and docs page made from the routes before them. The chat handler and the install-job
 * tracker are made once per app and shared by every table routes() returns. The /health handler
 * reads the app's own settings through `this`.
 */
#include "src/api/api_app.hpp"

#include <nlohmann/json.hpp>

#include "src/db/db_manager.hpp"

namespace corvane::api {

using nlohmann::ordered_json;

// settings_ is declared before chat_, so chat_ is built from the moved-in settings_.chat rather
// than from the moved-from argument.
ApiApp::ApiApp(SessionStore& store, ApiAppSettings settings)
    : store_(store), settings_(std::move(settings)), chat_(std::make_shared<ChatRoute>(store, settings_.chat)) {}

std::vector<ApiRoute> ApiApp::routes() {
  std::vector<ApiRoute> routes;
  // Captures the shared ChatRoute by value, so the handler keeps it alive even when the route is
  // copied out of the table.
  routes.push_back({"POST", "/chat", "Chat turn as a stream of server-sent events", true, RouteGuard::none, true,
                    [chat = chat_](const ApiRequest& request) { return chat->handle(request); }});
  routes.push_back({"GET", "/health", "Health and build information", false, RouteGuard::none, true,
                    [this](const ApiRequest&) {
                      return ApiResponse::json(200, {{"status", "ok"},
                                                     {"version", settings_.version},
                                                     {"build_profile", settings_.profile.name},
                                                     {"connectors_enabled", settings_.profile.connectors_enabled}});
                    }});
  for (auto& route : session_routes(store_)) routes.push_back(std::move(route));
  for (auto& route : database_routes(db::get_db_manager())) routes.push_back(std::move(route));
  for (auto& route : local_runtime_routes(*local_jobs_)) routes.push_back(std::move(route));
  // A build without connectors answers the provider list as empty instead of mounting its routes.
  if (!settings_.profile.connectors_enabled) {
    routes.push_back({"GET", "/providers", "Connector providers (none in this build)", false, RouteGuard::local_only,
                      true, [](const ApiRequest&) {
                        return ApiResponse::json(200, {{"providers", ordered_json::array()}});
                      }});
  }
  // Made before the two documentation routes join the table, so they are not listed in it.
  auto document = openapi_document(routes, settings_.version);
  // The document is built once per routes() call and moved into the handler, so each request
  // serves that value without rebuilding it.
  routes.push_back({"GET", "/openapi.json", "OpenAPI document", false, RouteGuard::none, false,
                    [document = std::move(document)](const ApiRequest&) {
                      return ApiResponse::json(200, document);
                    }});
  routes.push_back({"GET", "/docs", "Interactive API documentation", false, RouteGuard::none, false,
                    [](const ApiRequest&) {
                      ApiResponse page;
                      page.body = docs_page();
                      page.content_type = "text/html; charset=utf-8";
                      return page;
                    }});
  return routes;
}

}  // namespace corvane::api
