#pragma once
// The HTTP API as plain data: requests, answers, event streams and the route table. Routes are
// written against these types, so they are testable without a socket and the documentation is
// made from the same table that the server mounts.
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace corvane::api {

// One request as a route sees it; header names are lower case.
struct ApiRequest {
  std::string method;
  std::string path;
  std::map<std::string, std::string> path_params;  // "{session_id}" -> its value
  std::map<std::string, std::string> query;
  std::map<std::string, std::string> headers;
  std::string body;
  std::string remote_addr;

  std::optional<std::string> header(const std::string& lower_name) const;
  std::optional<std::string> query_param(const std::string& name) const;
};

// The open side of a server-sent-event stream.
class EventSink {
 public:
  virtual ~EventSink() = default;
  // One event as a `data:` field; false once the client is gone.
  virtual bool send(const nlohmann::ordered_json& event) = 0;
  // One event with an `event: <name>` line before its `data:` field.
  virtual bool send_named(const std::string& name, const nlohmann::ordered_json& event) {
    (void)name;
    return send(event);
  }
  // A comment line that keeps the connection busy; writing it is how a vanished client is noticed.
  virtual bool keep_alive() = 0;
  // True once the server is shutting down and streams should end.
  virtual bool stopping() const = 0;
};

// An answer: a body with its type, or an event stream that the server drives on its own thread.
struct ApiResponse {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::function<void(EventSink&)> stream;

  static ApiResponse json(int status, const nlohmann::ordered_json& value);
  static ApiResponse no_content();
  static ApiResponse event_stream(std::function<void(EventSink&)> stream);
};

// Ends a route with an HTTP status and a `detail` (a text or a JSON value).
class HttpError : public std::runtime_error {
 public:
  HttpError(int status, const std::string& detail);
  HttpError(int status, const char* detail) : HttpError(status, std::string(detail)) {}
  HttpError(int status, const nlohmann::ordered_json& detail);
  int status() const { return status_; }
  const nlohmann::ordered_json& detail() const { return *detail_; }

 private:
  int status_;
  std::shared_ptr<const nlohmann::ordered_json> detail_;
};

// What a route needs before its handler runs.
enum class RouteGuard { none, local_only };

struct ApiRoute {
  std::string method;   // "GET", "POST", "PUT", "DELETE"
  std::string path;     // with "{name}" for path parameters
  std::string summary;  // one line for the documentation
  bool json_body = false;
  RouteGuard guard = RouteGuard::none;
  bool documented = true;  // listed in /openapi.json
  std::function<ApiResponse(const ApiRequest&)> handler;
};

// The group a route is listed under in /openapi.json (by its path's first segment); empty: none.
std::string route_tag(const ApiRoute& route);

// The answer for a failure inside a route: the error's own status and detail, or 500 with a fixed
// text for anything unexpected (the cause goes to the log, never to the client).
ApiResponse error_response(const std::exception_ptr& failure);

// A FastAPI-style validation failure: 422 with one item naming the field.
HttpError validation_error(const std::vector<std::string>& location, const std::string& message,
                           const std::string& type);

}  // namespace corvane::api
