#include "src/session.hpp"

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>

#include "common/env.hpp"
#include "common/file_lock.hpp"
#include "common/files.hpp"
#include "common/ids.hpp"
#include "common/json_util.hpp"
#include "common/strings.hpp"
#include "common/time_format.hpp"
#include "common/utf8.hpp"
#include "src/logging.hpp"

namespace corvane {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

common::Logger& logger() {
  static common::Logger log = get_logger("session");
  return log;
}

bool is_alnum_ascii(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool is_id_char(char c) {
  return is_alnum_ascii(c) || c == '.' || c == '_' || c == '-';
}

// The document in `path`, or nullopt when it is missing, blank or not JSON.
std::optional<ordered_json> read_json_document(const fs::path& path) {
  std::optional<std::string> text;
  {
    std::lock_guard lock(common::path_lock(path));
    text = common::read_file_if_exists(path);
  }
  if (!text || common::trim(*text).empty()) return std::nullopt;
  ordered_json value = common::parse_ordered_json_or_discarded(*text);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

std::string first_user_preview(const ContextRecords& events) {
  for (const auto& event : events) {
    if (!event.is_object() || event.value("kind", "") != "message" || event.value("role", "") != "user") continue;
    const auto content = event.find("content");
    if (content == event.end() || !content->is_string()) return {};
    const std::string flat = common::replace_all(content->get<std::string>(), "\n", " ");
    return std::string(common::utf8_prefix(flat, 120));
  }
  return {};
}

std::string string_or(const ordered_json& object, const char* key, const std::string& fallback) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// A history.json that cannot be read is kept beside the fresh one rather than overwritten.
void keep_corrupt_copy(const fs::path& path) {
  fs::path aside = path.string() + ".corrupt-" + common::format_local_time(common::Clock::now(), "%Y%m%d-%H%M%S");
  std::error_code ec;
  if (fs::exists(aside, ec)) aside += "-" + common::random_hex(6);
  fs::rename(path, aside, ec);
  if (ec) {
    logger().warning("cannot keep unreadable chat history aside — path={} error={}", path.string(), ec.message());
  } else {
    logger().warning("unreadable chat history kept aside — path={} copy={}", path.string(), aside.string());
  }
}

}  // namespace

std::string new_session_id() {
  return common::random_hex(32);
}

std::string validate_session_id(std::string_view id) {
  const bool valid =
      !id.empty() && id.size() <= 128 && is_alnum_ascii(id.front()) && std::all_of(id.begin(), id.end(), is_id_char);
  if (!valid) throw InvalidSessionId();
  return std::string(id);
}

fs::path corvane_home() {
  const fs::path home = common::home_dir() / ".corvane";
  common::ensure_directory(home, 0700);
  return home;
}

fs::path sessions_root() {
  return common::home_dir() / ".corvane" / "sessions";
}

fs::path session_dir(std::string_view id) {
  const std::string valid = validate_session_id(id);
  // Whoever builds a session path may create it next; ~/.corvane must then already be private.
  return corvane_home() / "sessions" / valid;
}

namespace {

void write_session_meta(const fs::path& dir, const std::string& id, const ContextRecords& events,
                        const std::string& model, const std::optional<std::string>& workspace) {
  const fs::path meta_path = dir / "meta.json";
  const std::string now = common::local_time_text();
  std::string created_at = now;
  if (auto existing = read_json_document(meta_path); existing && existing->is_object()) {
    created_at = string_or(*existing, "created_at", now);
  }
  const ordered_json meta = {{"id", id},
                             {"model", model},
                             {"created_at", created_at},
                             {"saved_at", now},
                             {"workspace", workspace ? ordered_json(*workspace) : ordered_json(nullptr)},
                             {"message_count", events.size()},
                             {"preview", first_user_preview(events)}};
  std::lock_guard lock(common::path_lock(meta_path));
  common::write_file_atomic(meta_path, common::dump_json(meta, 2));
}

}  // namespace

std::string save_session(const ContextRecords& events, const ContextRecords& operations, const std::string& model,
                         const std::optional<std::string>& session_id, const std::optional<std::string>& workspace) {
  const std::string id = session_id ? validate_session_id(*session_id) : new_session_id();
  const fs::path dir = session_dir(id);
  common::ensure_directory(dir);
  // Every file below is in one directory: it is flushed once, at the end, not after each file.
  const common::WriteDurabilityScope batch(common::WriteDurabilityScope::Mode::batched_directories);
  // The transcript first: a save cut short then leaves metadata that lags behind it, never metadata
  // that counts messages the transcript does not have.
  write_context_log(dir / "transcript.jsonl", events);
  write_context_log(dir / "operations.jsonl", operations);
  write_session_meta(dir, id, events, model, workspace);
  return id;
}

void save_session_after_append(const ContextRecords& events, const ContextRecords& operations, const std::string& model,
                               const std::string& session_id, const std::optional<std::string>& workspace) {
  const std::string id = validate_session_id(session_id);
  const fs::path dir = session_dir(id);
  const common::WriteDurabilityScope batch(common::WriteDurabilityScope::Mode::batched_directories);
  // Rewriting a long transcript whole for each message would cost as much as the message is small.
  // Flushed before the metadata, for the same reason as in save_session. A whole save leaves both
  // logs even when they are empty, and readers of the directory find the same files either way; a
  // log with records was created by its first append.
  for (const auto& [records, name] :
       {std::pair{&events, "transcript.jsonl"}, std::pair{&operations, "operations.jsonl"}}) {
    const fs::path log = dir / name;
    std::lock_guard lock(common::path_lock(log));
    std::error_code ec;
    if (records->empty() && !fs::exists(fs::symlink_status(log, ec))) {
      common::write_file_atomic(log, "");
    } else {
      common::flush_appended(log);
    }
  }
  write_session_meta(dir, id, events, model, workspace);
}

std::optional<LoadedSession> load_session(std::string_view id) {
  const fs::path dir = session_dir(id);
  auto meta = read_json_document(dir / "meta.json");
  if (!meta) {
    // The metadata is written when a turn completes, the transcript line by line as it happens: a
    // first turn that died (or a process killed mid-save) leaves a transcript alone, and that
    // conversation is still the user's to resume. A metadata file that is there but unreadable
    // still means no session.
    std::error_code ec;
    if (fs::exists(dir / "meta.json", ec) || !fs::is_regular_file(dir / "transcript.jsonl", ec)) return std::nullopt;
    meta = ordered_json::object();
  }
  LoadedSession session;
  session.model = meta->is_object() ? string_or(*meta, "model", "?") : "?";
  session.events = read_context_log(dir / "transcript.jsonl");
  session.operations = read_context_log(dir / "operations.jsonl");
  return session;
}

void append_history_events(std::string_view id, const ordered_json& events) {
  if (!events.is_array() || events.empty()) return;
  const std::string session_id = validate_session_id(id);
  const fs::path dir = session_dir(session_id);
  common::ensure_directory(dir);
  const fs::path path = dir / "history.json";
  std::lock_guard lock(common::path_lock(path));
  ordered_json history;
  if (auto text = common::read_file_if_exists(path)) {
    history = common::parse_ordered_json_or_discarded(*text);
    const bool usable = history.is_object() && history.contains("turns") && history["turns"].is_array();
    if (!usable) {
      if (!common::trim(*text).empty()) keep_corrupt_copy(path);
      history = ordered_json();
    }
  }
  if (history.is_null()) history = {{"session_id", session_id}, {"turns", ordered_json::array()}};
  const std::string now = common::local_time_iso();
  for (const auto& event : events) {
    ordered_json item = event;
    if (item.is_object() && !item.contains("timestamp")) item["timestamp"] = now;
    history["turns"].push_back(std::move(item));
  }
  common::write_file_atomic(path, common::dump_json(history, 2));
}

std::optional<ordered_json> load_chat_history(std::string_view id) {
  auto history = read_json_document(session_dir(id) / "history.json");
  if (!history) return std::nullopt;
  if (history->is_object()) {
    if (auto turns = history->find("turns"); turns != history->end() && turns->is_array()) return *turns;
  }
  return ordered_json::array();
}

std::vector<SessionListItem> list_sessions() {
  std::vector<SessionListItem> items;
  std::error_code ec;
  const fs::path root = sessions_root();
  if (!fs::is_directory(root, ec)) return items;
  for (const auto& entry : fs::directory_iterator(root, ec)) {
    if (!entry.is_directory(ec)) continue;
    std::optional<ordered_json> meta;
    try {
      meta = read_json_document(entry.path() / "meta.json");
    } catch (const std::exception& error) {
      logger().warning("cannot read session metadata — path={} error={}", entry.path().string(), error.what());
      continue;
    }
    if (!meta || !meta->is_object()) continue;
    SessionListItem item;
    item.id = string_or(*meta, "id", entry.path().filename().string());
    item.model = string_or(*meta, "model", "?");
    item.saved_at = string_or(*meta, "saved_at", "?");
    item.preview = string_or(*meta, "preview", "");
    if (auto count = meta->find("message_count"); count != meta->end() && count->is_number_integer()) {
      item.message_count = count->get<std::int64_t>();
    }
    items.push_back(std::move(item));
  }
  // Compared as text; a session without a save time is listed after every dated one.
  auto key = [](const SessionListItem& item) { return item.saved_at == "?" ? std::string() : item.saved_at; };
  std::stable_sort(items.begin(), items.end(), [&](const auto& a, const auto& b) { return key(a) > key(b); });
  if (items.size() > MAX_LISTED_SESSIONS) items.resize(MAX_LISTED_SESSIONS);
  return items;
}

}  // namespace corvane
