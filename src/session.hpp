#pragma once
// Saved sessions under ~/.corvane/sessions: ids, metadata, transcript and operations, the
// user-visible chat history, and the listing of saved sessions.
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "src/context.hpp"

namespace corvane {

// A session id that could name a path outside its directory; refused before any path is built.
class InvalidSessionId : public std::invalid_argument {
 public:
  InvalidSessionId() : std::invalid_argument("session_id contains unsupported characters") {}
};

inline constexpr std::size_t MAX_LISTED_SESSIONS = 20;

// 32 random lower-case hexadecimal digits.
std::string new_session_id();

// The id itself when it is 1 to 128 letters, digits, ".", "_" or "-" beginning with a letter or
// digit; throws InvalidSessionId otherwise.
std::string validate_session_id(std::string_view id);

// ~/.corvane, created with mode 0700 when missing.
std::filesystem::path corvane_home();
// ~/.corvane/sessions (not created).
std::filesystem::path sessions_root();
// ~/.corvane/sessions/<id> after validation (the directory itself is not created).
std::filesystem::path session_dir(std::string_view id);

// Writes meta.json, transcript.jsonl and operations.jsonl whole; makes a new id when none is
// given. Returns the id.
std::string save_session(const ContextRecords& events, const ContextRecords& operations, const std::string& model,
                         const std::optional<std::string>& session_id = std::nullopt,
                         const std::optional<std::string>& workspace = std::nullopt);

// save_session for logs a ContextManager has already written into the session's directory (it
// appends each record as it takes it): makes those appends durable and writes meta.json, instead of
// rewriting the logs whole.
void save_session_after_append(const ContextRecords& events, const ContextRecords& operations, const std::string& model,
                               const std::string& session_id,
                               const std::optional<std::string>& workspace = std::nullopt);

// A saved session as loaded; `model` is "?" when the metadata has none.
struct LoadedSession {
  ContextRecords events;
  ContextRecords operations;
  std::string model;
};

// Absent when meta.json is empty or not JSON, or missing while there is no transcript either (a
// transcript without metadata loads with the model "?"). A malformed log line throws ContextLoadError.
std::optional<LoadedSession> load_session(std::string_view id);

// Appends `events` (an array of objects) to history.json, stamping those without a timestamp.
void append_history_events(std::string_view id, const nlohmann::ordered_json& events);

// The `turns` list of history.json; absent when the file is missing, empty or not JSON.
std::optional<nlohmann::ordered_json> load_chat_history(std::string_view id);

// One saved session as listed.
struct SessionListItem {
  std::string id;
  std::string model;
  std::string saved_at;
  std::string preview;
  std::int64_t message_count = 0;
};

// The saved sessions, latest `saved_at` first, at most MAX_LISTED_SESSIONS.
std::vector<SessionListItem> list_sessions();

}  // namespace corvane
