/*
 * Implements the request lookups, response factories and error path of the route types: a route
 * returns an ApiResponse or throws, and error_response turns the exception into an answer.
 * HttpError keeps its detail behind a shared pointer to const, so copies of the exception share
 * one JSON value. Its what() text is the detail itself when that is a string, else the detail's
 * JSON text.
 */
#include "src/api/api_routes.hpp"

#include <nlohmann/json.hpp>

#include "common/json_util.hpp"
#include "src/logging.hpp"

namespace corvane::api {

using nlohmann::ordered_json;

// An exact map lookup: the caller must pass the name in lower case, since a mixed-case name never
// matches.
std::optional<std::string> ApiRequest::header(const std::string& lower_name) const {
  const auto it = headers.find(lower_name);
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> ApiRequest::query_param(const std::string& name) const {
  const auto it = query.find(name);
  if (it == query.end()) return std::nullopt;
  return it->second;
}

ApiResponse ApiResponse::json(int status, const ordered_json& value) {
  ApiResponse response;
  response.status = status;
  response.body = common::dump_json(value);
  return response;
}

// Clears the default JSON type, since a 204 carries no body.
ApiResponse ApiResponse::no_content() {
  ApiResponse response;
  response.status = 204;
  response.content_type.clear();
  return response;
}

ApiResponse ApiResponse::event_stream(std::function<void(EventSink&)> stream) {
  ApiResponse response;
  response.content_type = "text/event-stream";
  response.stream = std::move(stream);
  return response;
}

HttpError::HttpError(int status, const std::string& detail)
    : HttpError(status, ordered_json(detail)) {}

HttpError::HttpError(int status, const ordered_json& detail)
    : std::runtime_error(detail.is_string() ? detail.get<std::string>() : common::dump_json(detail)),
      status_(status),
      detail_(std::make_shared<const ordered_json>(detail)) {}

ApiResponse error_response(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const HttpError& error) {
    return ApiResponse::json(error.status(), ordered_json{{"detail", error.detail()}});
  } catch (const std::exception& error) {
    get_logger("api").error("request failed — error={}", error.what());
  } catch (...) {
    get_logger("api").error("request failed — error=unknown");
  }
  return ApiResponse::json(500, ordered_json{{"detail", "Internal Server Error"}});
}

// For ({"body","message"}, "Field required", "missing") the detail is
// [{"type":"missing","loc":["body","message"],"msg":"Field required"}].
HttpError validation_error(const std::vector<std::string>& location, const std::string& message,
                           const std::string& type) {
  ordered_json loc = ordered_json::array();
  for (const auto& part : location) loc.push_back(part);
  return HttpError(422, ordered_json::array({ordered_json{{"type", type}, {"loc", loc}, {"msg", message}}}));
}

}  // namespace corvane::api
