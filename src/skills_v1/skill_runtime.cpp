// The built-in runner info attached to built-in skills and the per-session skill trace.
#include <nlohmann/json.hpp>

#include "common/env.hpp"
#include "common/file_lock.hpp"
#include "common/files.hpp"
#include "common/ids.hpp"
#include "common/json_util.hpp"
#include "common/strings.hpp"
#include "common/time_format.hpp"
#include "src/logging.hpp"
#include "src/session.hpp"
#include "src/skills_v1/skill_service.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

// Shown next to the executable and attached whenever the runtime is required, even when the
// runtime turns out to be unavailable.
constexpr const char* kArgsFormat =
    "repeat --arg per value, or use --args-file for a UTF-8 JSON array; --args JSON remains compatible";
constexpr const char* kUnavailableMessage =
    "Builtin runtime is unavailable. Do not run commands that depend on it; use only the parts of this skill that "
    "do not require the runtime.";

}  // namespace

// A 'skill' directory under the application root wins; otherwise the bundled resources path is
// returned without checking that it exists.
fs::path default_builtin_runtime_root() {
  const fs::path app = common::application_root();
  std::error_code ec;
  if (fs::is_directory(app / "skill", ec)) return app / "skill";
  return app / "resources" / "builtin-runtime";
}

std::optional<fs::path> find_builtin_runtime(const std::optional<fs::path>& root) {
  const fs::path dir = root ? resolved_path(*root) : default_builtin_runtime_root();
  // Both names are tried on every platform, with the platform's usual name first, so a Windows
  // install that ships a bare 'tinker' is still found.
  const std::vector<std::string> names = is_windows_platform(connector_platform_id())
                                             ? std::vector<std::string>{"tinker.exe", "tinker"}
                                             : std::vector<std::string>{"tinker", "tinker.exe"};
  for (const std::string& name : names) {
    std::error_code ec;
    if (fs::is_regular_file(dir / name, ec)) return resolved_path(dir / name);
  }
  return std::nullopt;
}

ojson build_builtin_runtime_info(bool required, const std::string& skill_name, const std::optional<fs::path>& root) {
  // Every key is present from the start with null placeholders, so consumers see one shape whether
  // the runtime is not required, available or unavailable.
  ojson info{{"required", required},  {"status", "not_required"}, {"skill_name", skill_name},
             {"executable", nullptr}, {"args_format", nullptr},   {"message", nullptr}};
  if (!required) return info;
  info["args_format"] = kArgsFormat;
  if (const auto runner = find_builtin_runtime(root)) {
    info["status"] = "available";
    info["executable"] = runner->string();
  } else {
    info["status"] = "unavailable";
    info["message"] = kUnavailableMessage;
  }
  return info;
}

fs::path skill_trace_path(const std::string& session_id) {
  return session_dir(session_id) / "skill_trace.jsonl";
}

nlohmann::json append_skill_trace_event(const std::string& session_id, const nlohmann::json& event) {
  const fs::path path = skill_trace_path(session_id);
  // A non-object event is replaced by an empty object, so the written line is always an object
  // carrying at least id, timestamp and session_id; fields the caller already set are kept as
  // given.
  nlohmann::json completed = event.is_object() ? event : nlohmann::json::object();
  if (!completed.contains("id")) completed["id"] = "skill_trace_" + common::random_hex(16);
  if (!completed.contains("timestamp")) completed["timestamp"] = common::local_time_iso();
  if (!completed.contains("session_id")) completed["session_id"] = session_id;
  // The path lock serialises appends to this file so two events are not written into one line; the
  // directory is created under the lock because the session folder may not exist yet.
  std::lock_guard lock(common::path_lock(path));
  common::ensure_directory(path.parent_path());
  common::append_line(path, common::dump_json(completed));
  return completed;
}

std::vector<nlohmann::json> load_skill_trace(const std::string& session_id) {
  const fs::path path = skill_trace_path(session_id);
  std::optional<std::string> text;
  {
    // The lock is held only for the read, so parsing does not block writers; a missing file gives
    // no text and an empty trace.
    std::lock_guard lock(common::path_lock(path));
    text = common::read_file_if_exists(path);
  }
  std::vector<nlohmann::json> events;
  if (!text) return events;
  const std::vector<std::string> lines = common::split(*text, '\n');
  // A file that does not end in a newline had its last append cut short; only in that case may the
  // final line fail to parse without raising an error.
  const bool ends_cleanly = text->empty() || text->back() == '\n';
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (common::trim(lines[i]).empty()) continue;
    try {
      events.push_back(common::parse_json(lines[i]));
    } catch (const nlohmann::json::parse_error&) {
      // A crash mid-append leaves a torn last line; it must not make the trace unreadable.
      if (i + 1 == lines.size() && !ends_cleanly) {
        get_logger("skills").warning("skipping torn last line of {}", path.string());
        continue;
      }
      // A bad line anywhere else, or a bad last line in a file that does end in a newline, is real
      // corruption and is rethrown.
      throw;
    }
  }
  return events;
}

}  // namespace corvane
