// Browsing and managing sessions: listing, messages, abort, eviction, display history, skill trace
// and the session's connector skills.
#include <nlohmann/json.hpp>

#include "src/api/api_app.hpp"
#include "src/logging.hpp"
#include "src/session.hpp"
#include "src/skills_v1/skill_service.hpp"

namespace corvane::api {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

// Created on first use as a function-local static, so every handler shares one logger named for
// this module.
const common::Logger& log() {
  static const common::Logger logger = get_logger("api.sessions");
  return logger;
}

// This order fixes the key order of each ChatTurn, because chat_turn inserts into an ordered_json
// in this sequence.
constexpr const char* CHAT_TURN_FIELDS[] = {"type",   "content", "file_paths", "timestamp",  "agent_id",
                                             "name",   "status",  "detail",     "tool_call_id", "task",
                                             "parent_tool_call_id", "files", "description"};
// An event whose type is not one of these strings is dropped from the history response rather than
// passed through.
constexpr const char* CHAT_TURN_TYPES[] = {"user",      "assistant", "thinking",    "tool", "agent_start",
                                            "agent_end", "file_report", "abort", "end"};

// The session id of the path, checked; 422 with the check's message otherwise.
std::string checked_id(const ApiRequest& request) {
  // Each route that calls this declares {session_id} in its path, so at() finds the key.
  const std::string& id = request.path_params.at("session_id");
  try {
    // Handlers go on using the value validate_session_id returns, not the raw path text.
    return validate_session_id(id);
  } catch (const InvalidSessionId& error) {
    throw HttpError(422, std::string(error.what()));
  }
}

// A stored history event as a ChatTurn: every listed field present (null when unset), no others.
// Events that cannot be one (no known type, no timestamp) are left out.
std::optional<ordered_json> chat_turn(const ordered_json& event) {
  if (!event.is_object()) return std::nullopt;
  const auto type = event.find("type");
  const auto stamp = event.find("timestamp");
  // Both fields must be strings; a numeric timestamp or a missing type means the event is not a
  // turn.
  if (type == event.end() || !type->is_string() || stamp == event.end() || !stamp->is_string()) return std::nullopt;
  if (std::find(std::begin(CHAT_TURN_TYPES), std::end(CHAT_TURN_TYPES), type->get<std::string>()) ==
      std::end(CHAT_TURN_TYPES)) {
    return std::nullopt;
  }
  ordered_json turn = ordered_json::object();
  for (const char* field : CHAT_TURN_FIELDS) {
    const auto it = event.find(field);
    // The event {"type":"tool","timestamp":"t","extra":1} yields all thirteen keys: type and
    // timestamp are copied, the other eleven are null, and "extra" is dropped.
    turn[field] = it == event.end() ? ordered_json(nullptr) : *it;
  }
  return turn;
}

SkillServiceSettings skill_settings_for(const std::string& session_id) {
  SkillServiceSettings settings;
  const fs::path workspace = session_workspace(session_id);
  // A workspace path that is not a directory leaves workspace_path at its default rather than
  // pointing the skill service at it.
  if (fs::is_directory(workspace)) settings.workspace_path = workspace;
  return settings;
}

std::string not_found(const std::string& id) {
  return "Session '" + id + "' not found.";
}

std::string not_in_memory(const std::string& id) {
  return "Session '" + id + "' not found in memory.";
}

}  // namespace

// Handlers capture the store by reference, so the store must outlive the returned routes and
// whatever server holds them.
std::vector<ApiRoute> session_routes(SessionStore& store) {
  std::vector<ApiRoute> routes;
  routes.push_back({"GET", "/sessions", "Saved sessions, newest first", false, RouteGuard::none, true,
                    [&store](const ApiRequest&) {
                      ordered_json sessions = ordered_json::array();
                      for (const auto& item : store.list_sessions()) {
                        sessions.push_back({{"session_id", item.id},
                                            {"model", item.model.empty() ? "?" : item.model},
                                            {"saved_at", item.saved_at.empty() ? "?" : item.saved_at},
                                            {"message_count", item.message_count},
                                            {"preview", item.preview}});
                      }
                      return ApiResponse::json(200, {{"sessions", sessions}});
                    }});
  routes.push_back({"GET", "/sessions/{session_id}", "A session's messages", false, RouteGuard::none, true,
                    [&store](const ApiRequest& request) {
                      const std::string id = checked_id(request);
                      auto detail = store.load_session_detail(id);
                      // load_session_detail falls back to disk, so 404 means the session is
                      // neither in memory nor saved.
                      if (!detail) throw HttpError(404, not_found(id));
                      return ApiResponse::json(200, {{"session_id", id}, {"messages", (*detail)["messages"]}});
                    }});
  routes.push_back({"POST", "/sessions/{session_id}/abort", "Abort the running chat", false, RouteGuard::none, true,
                    [&store](const ApiRequest& request) {
                      const std::string id = checked_id(request);
                      // nullopt means not in memory (404), false means loaded but idle, and true
                      // means a running worker was killed.
                      const auto aborted = store.request_abort(id);
                      if (!aborted) throw HttpError(404, not_in_memory(id));
                      const char* message = *aborted
                                                ? "The active chat process and its local child processes were stopped."
                                                : "Session is loaded but no chat is currently running.";
                      return ApiResponse::json(200, {{"session_id", id}, {"aborted", *aborted}, {"message", message}});
                    }});
  routes.push_back({"DELETE", "/sessions/{session_id}", "Evict the session from memory", false, RouteGuard::none, true,
                    [&store](const ApiRequest& request) {
                      const std::string id = checked_id(request);
                      // Only the in-memory entry is erased; saved files stay, so a later request
                      // can restore the session.
                      if (!store.evict(id)) throw HttpError(404, not_in_memory(id));
                      log().info("session evicted from memory — session={}", id);
                      return ApiResponse::no_content();
                    }});
  routes.push_back({"GET", "/sessions/{session_id}/history", "Display history", false, RouteGuard::none, true,
                    [&store](const ApiRequest& request) {
                      const std::string id = checked_id(request);
                      const auto history = store.load_history(id);
                      // A history that is not a JSON array is treated as missing.
                      if (!history || !history->is_array()) {
                        throw HttpError(404, "Chat history for session '" + id + "' not found.");
                      }
                      ordered_json turns = ordered_json::array();
                      for (const auto& event : *history) {
                        if (auto turn = chat_turn(event)) {
                          turns.push_back(std::move(*turn));
                        } else {
                          // Dropped events are logged, not returned, so the turn list can be
                          // shorter than the stored history.
                          log().warning("history event left out: not a chat turn — session={}", id);
                        }
                      }
                      return ApiResponse::json(200, {{"session_id", id}, {"turns", turns}});
                    }});
  routes.push_back({"GET", "/sessions/{session_id}/connector-skills", "Connector skills and the available-skills index",
                    false, RouteGuard::none, true, [](const ApiRequest& request) {
                      const std::string id = checked_id(request);
                      // A new service is built on every request from the session's workspace;
                      // nothing is cached between calls.
                      const SkillV1Service service(skill_settings_for(id));
                      const std::string summary = service.build_available_skills_summary(id);
                      return ApiResponse::json(200, {{"session_id", id},
                                                     {"skills", service.list_session_connector_skills(id)},
                                                     {"available_skills_summary", summary},
                                                     {"mount_summary", summary}});
                    }});
  routes.push_back({"GET", "/sessions/{session_id}/skill-trace", "Skill usage trace", false, RouteGuard::none, true,
                    [](const ApiRequest& request) {
                      const std::string id = checked_id(request);
                      ordered_json events = ordered_json::array();
                      // Each trace event becomes ordered_json; an empty trace gives an empty array
                      // with status 200, not 404.
                      for (const auto& event : load_skill_trace(id)) events.push_back(ordered_json(event));
                      return ApiResponse::json(200, {{"session_id", id}, {"events", events}});
                    }});
  return routes;
}

}  // namespace corvane::api
