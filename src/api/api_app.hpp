#pragma once
// The Corvane HTTP API: its route table over one session store, and the documentation made from it.
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "src/api/api_routes.hpp"
#include "src/api/chat_route.hpp"
#include "src/api/local_runtime_routes.hpp"
#include "src/api/session_store.hpp"
#include "src/build_profile.hpp"

namespace corvane::db {
class DbManager;
}

namespace corvane::api {

inline constexpr const char* API_TITLE = "Corvane API";

struct ApiAppSettings {
  std::string version;
  BuildProfile profile;
  ChatRouteSettings chat;
};

// The session routes that need only the store, the session files and the skill service.
std::vector<ApiRoute> session_routes(SessionStore& store);

// The database connection routes over `manager`, which must outlive them.
std::vector<ApiRoute> database_routes(db::DbManager& manager);

// The OpenAPI document of `routes` (only the documented ones).
nlohmann::ordered_json openapi_document(const std::vector<ApiRoute>& routes, const std::string& version);
// A self-contained page that reads /openapi.json and lists the routes.
std::string docs_page();

class ApiApp {
 public:
  // `store` must outlive the app and every route it hands out.
  ApiApp(SessionStore& store, ApiAppSettings settings);

  // Every mounted route, /openapi.json and /docs included.
  std::vector<ApiRoute> routes();

  // Cancels the local runtime's installs (their `.part` files stay) and waits for them.
  void shutdown_local_runtime() { local_jobs_->shutdown(); }

 private:
  SessionStore& store_;
  ApiAppSettings settings_;
  std::shared_ptr<ChatRoute> chat_;
  std::shared_ptr<local_runtime::InstallJobs> local_jobs_ = std::make_shared<local_runtime::InstallJobs>();
};

}  // namespace corvane::api
