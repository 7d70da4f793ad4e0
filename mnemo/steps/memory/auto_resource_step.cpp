/*
 * Turns added, modified or deleted files under the resource directory into daily notes written by
 * an agent. execute reads a list of change mappings and hands each one to handle_change. It
 * collects one result object per change and joins their answers. handle_change takes the date and
 * filename from the path and finds the note tied to the resource. It has the agent create or
 * update that note in a session keyed by the resource path. It then sets source_resource and a
 * cleaned, unique name in the front matter and moves the note to match. Deletions remove the note
 * directly without the agent. The step does nothing when the process cannot write state; otherwise
 * it holds the shared evolution lock.
 */
#include <fmt/format.h>

#include <atomic>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "common/hash.hpp"
#include "common/strings.hpp"
#include "common/utf8.hpp"
#include "mnemo/core/application.hpp"
#include "mnemo/steps/memory/memory_steps.hpp"
#include "mnemo/utils/day_index.hpp"
#include "mnemo/utils/text_decoding.hpp"
#include "mnemo/utils/uuid.hpp"
#include "mnemo/utils/workspace_path.hpp"

namespace mnemo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Byte cap for reading a resource file, 33,554,432 bytes.
constexpr std::size_t RESOURCE_MAX_BYTES = std::size_t{32} << 20;
// Cap on resource text in the prompt, counted by common::utf8_length rather than in bytes.
constexpr std::size_t RESOURCE_PROMPT_MAX_CHARS = 60000;
// A new resource note may only be written with write; updates also get read, edit and
// frontmatter_update.
const std::vector<std::string> CREATE_TOOLS = {"write"};
const std::vector<std::string> UPDATE_TOOLS = {"read", "edit", "frontmatter_update", "write"};

bool reserved_char(unsigned char c) {
  return c < 0x20 || c == '<' || c == '>' || c == ':' || c == '"' || c == '/' || c == '\\' || c == '|' || c == '?' ||
         c == '*';
}

// Trims, turns each run of reserved characters into one '-', collapses spaces, then strips leading
// and trailing spaces and dots. "  a/:b..  " becomes "a-b". Tabs and newlines are below 0x20, so
// the first pass has already made them '-'. A name of only dots gives "".
std::string sanitize_once(const std::string& raw) {
  const std::string trimmed(common::trim(raw));
  std::string replaced;
  bool in_run = false;
  for (const char c : trimmed) {
    if (reserved_char(static_cast<unsigned char>(c))) {
      if (!in_run) replaced += '-';
      in_run = true;
      continue;
    }
    in_run = false;
    replaced += c;
  }
  std::string collapsed;
  bool space = false;
  for (const char c : replaced) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      if (!space) collapsed += ' ';
      space = true;
      continue;
    }
    space = false;
    collapsed += c;
  }
  const auto first = collapsed.find_first_not_of(" .");
  if (first == std::string::npos) return {};
  const auto last = collapsed.find_last_not_of(" .");
  return collapsed.substr(first, last - first + 1);
}

// First eight hex digits of the SHA-1, used to make names unique and deterministic.
std::string sha1_prefix(std::string_view text) {
  return common::sha1_hex(text).substr(0, 8);
}

// The resource text the agent reads: decoded, undecodable bytes replaced, cut at the cap.
std::string resource_text(const fs::path& file) {
  // Decoding is chosen by the file extension. Text over the cap is cut at a code-point boundary
  // and marked: 70,000 characters become the first 60,000 plus "\n\n[truncated]".
  const std::string bytes = read_user_file(file, RESOURCE_MAX_BYTES);
  std::string text = decode_text(bytes, file.extension().string()).text;
  if (common::utf8_length(text) > RESOURCE_PROMPT_MAX_CHARS) {
    text = std::string(common::utf8_prefix(text, RESOURCE_PROMPT_MAX_CHARS)) + "\n\n[truncated]";
  }
  return text;
}

// One per-change entry in the step's "results" metadata.
json result(bool success, const std::string& path, const std::string& change, const std::string& answer,
            json metadata = json::object()) {
  return {{"success", success}, {"path", path}, {"change", change}, {"answer", answer}, {"metadata", metadata}};
}

// The note of a resource among the day's notes: by `source_resource`, then by the fallback path.
std::optional<json> find_resource_note(const json& notes, const std::string& link, const std::string& fallback) {
  // A link match is preferred, so a note renamed after creation is still found; the fallback path
  // covers notes with no source_resource.
  for (const auto& note : notes) {
    if (note.is_object() && note.value("source_resource", json()) == json(link)) return note;
  }
  for (const auto& note : notes) {
    if (note.is_object() && note.value("path", json()) == json(fallback)) return note;
  }
  return std::nullopt;
}

}  // namespace

// Tries the name, then the fallback, and keeps the first cleaned form that check_name_component
// accepts. Otherwise it builds "resource-" plus a hash of the fallback, the name or "note", in
// that order. If even that is rejected, it hashes the generated name once more. Name "..." with
// fallback "" gives "resource-" plus the hash of "...".
std::string sanitize_note_name(const std::string& name, const std::string& fallback) {
  std::string out = sanitize_once(name);
  if (out.empty()) out = sanitize_once(fallback);
  if (!out.empty() && !check_name_component(out, "name")) return out;
  const std::string seed = !fallback.empty() ? fallback : (!name.empty() ? name : std::string("note"));
  std::string generated = "resource-" + sha1_prefix(seed);
  if (check_name_component(generated, "name")) generated = "resource-" + sha1_prefix(generated);
  return generated;
}

AutoResourceStep::AutoResourceStep(const ComponentConfig& config, ApplicationContext* app_context)
    : MemoryStep(config, app_context, "AutoResourceStep") {
  load_prompt_files({"auto_resource_step.yaml"});
}

void AutoResourceStep::execute() {
  Response& response = context().response;
  // When state is not writable, each call answers "Skipped" without failing, and the static flag
  // logs this only once per process.
  if (app_context() && !app_context()->state_writable) {
    // Another server process holds the workspace: its watcher files the resources.
    static std::atomic<bool> logged{false};
    if (!logged.exchange(true)) logger().info("resource notes skipped: another process holds the memory workspace");
    response.set_answer("Skipped: another process holds the memory workspace");
    return;
  }
  std::unique_lock<std::recursive_mutex> lock;
  if (app_context()) lock = std::unique_lock(evolution_lock(*app_context()));
  const json changes = context().get("changes", nullptr);
  if (!changes.is_array()) return response.fail("AutoResourceStep requires changes: list[dict]");
  json results = json::array();
  std::size_t ok = 0;
  bool modified = false;
  std::vector<std::string> answers;
  for (const auto& change : changes) {
    // Entries that are not mappings are left out of results, so "processed" counts only mappings.
    if (!change.is_object()) {
      logger().warning("resource change skipped: not a mapping");
      continue;
    }
    json outcome;
    try {
      // An exception from a change (agent, read or filesystem) becomes a failed result for that
      // change only, and the loop goes on.
      outcome = handle_change(change);
    } catch (const std::exception& failure) {
      outcome = result(false, change.value("path", change.value("file_path", std::string())),
                       change.value("change", std::string()), std::string("Error: ") + failure.what());
    }
    if (outcome.value("success", false)) ++ok;
    if (outcome["metadata"].value("modified", false)) modified = true;
    const std::string answer = outcome.value("answer", std::string());
    if (!answer.empty()) answers.push_back(answer);
    results.push_back(std::move(outcome));
  }
  std::string answer;
  // One answer is used as it stands; several are numbered "1. …", "2. …" and separated by blank
  // lines; none gives a count such as "Processed 2/3 resource change(s)".
  if (answers.size() == 1) {
    answer = answers[0];
  } else if (answers.size() > 1) {
    for (std::size_t i = 0; i < answers.size(); ++i) {
      if (i > 0) answer += "\n\n";
      answer += fmt::format("{}. {}", i + 1, answers[i]);
    }
  } else {
    answer = fmt::format("Processed {}/{} resource change(s)", ok, results.size());
  }
  response.set_answer(answer);
  // Success requires every collected result to succeed; an empty list counts as success, since 0
  // equals 0.
  response.success = ok == results.size();
  *response.metadata = {{"processed", results.size()}, {"results", results}, {"modified", modified}};
}

json AutoResourceStep::handle_change(const json& change) {
  std::string raw;
  // "path" wins over "file_path"; an empty "path" falls through to "file_path".
  if (change.contains("path") && change["path"].is_string()) raw = change["path"].get<std::string>();
  if (raw.empty() && change.contains("file_path") && change["file_path"].is_string()) {
    raw = change["file_path"].get<std::string>();
  }
  const std::string kind = change.value("change", json("")).is_string() ? change.value("change", std::string()) : "";
  if (raw.empty()) return result(false, raw, kind, "Missing file_path");
  if (kind != "added" && kind != "modified" && kind != "deleted") {
    return result(false, raw, kind, "Invalid change type: " + kind);
  }
  // Absolute paths are made workspace-relative so the layout checks and links below use relative
  // parts.
  const std::string relative = fs::path(raw).is_absolute() ? to_workspace_relative(raw) : raw;
  const json dir_setting = config_value("resource_dir");
  const std::string resource_dir = dir_setting.is_string() ? dir_setting.get<std::string>() : "resource";
  std::vector<std::string> parts;
  for (const auto& part : fs::path(relative).lexically_normal()) parts.push_back(part.string());
  std::string date;
  std::string file;
  // Two layouts are accepted. "resource/x.pdf" is dated today. "resource/D/sub/x.pdf" takes D as
  // the date, keeps "sub/x.pdf" as the file, and gives stem "x". A non-date second part with
  // deeper nesting is rejected.
  if (parts.size() == 2 && parts[0] == resource_dir && parts[1] != "." && parts[1] != "..") {
    date = today();
    file = parts[1];
  } else if (parts.size() >= 3 && parts[0] == resource_dir && is_iso_date(parts[1])) {
    date = parts[1];
    fs::path rest;
    for (std::size_t i = 2; i < parts.size(); ++i) rest /= parts[i];
    file = rest.string();
  } else {
    return result(false, relative, kind, "Cannot parse date/filename from: " + relative);
  }
  const std::string stem = fs::path(file).stem().string();
  const std::string fallback = daily_dir() + "/" + date + "/" + stem + ".md";
  const std::string link = "[[" + relative + "]]";
  // Deletions are handled before the resource is read, since the file no longer exists.
  if (kind == "deleted") return handle_deleted(relative, date, stem, link, fallback);

  std::string error;
  auto notes = day_notes(date, error);
  if (!notes) return result(false, relative, kind, error);
  const auto existing = find_resource_note(*notes, link, fallback);
  const fs::path resource = workspace_path() / relative;
  std::error_code ec;
  // The resource must be a regular file. The check comes after the listing, so a listing error is
  // reported first.
  if (!fs::is_regular_file(resource, ec)) return result(false, relative, kind, "Resource file not found: " + relative);
  const std::string content = resource_text(resource);
  const std::string before_path = existing ? existing->value("path", std::string()) : std::string();
  const auto before_bytes = before_path.empty() ? std::nullopt : note_bytes(before_path);
  const bool creating = !existing;
  // The session id is derived from the relative path, so repeated changes to one file continue the
  // same agent session through run_agent's existence check.
  const std::string agent_session = uuid5_url(relative);
  const json values = {{"workspace_dir", workspace_path().string()},
                       {"note_path", creating ? fallback : before_path},
                       {"note_stem", stem},
                       {"file_path", relative},
                       {"source_resource", link},
                       {"file_content", content},
                       {"date", date}};
  // An exception from the agent leaves this method and becomes a failed result in execute.
  const std::string reply = run_agent(get_prompt("system_prompt"),
                                      prompt_format(creating ? "user_message_create" : "user_message_update", values),
                                      creating ? CREATE_TOOLS : UPDATE_TOOLS, agent_session, json::object());
  json metadata = {{"path", nullptr},    {"created", false},        {"modified", false},
                   {"session_id", stem}, {"source_resource", link}, {"agent_session_id", agent_session},
                   {"action", kind}};
  std::string path = before_path;
  if (creating) {
    notes = day_notes(date, error);
    if (!notes) return result(false, relative, kind, error, metadata);
    const auto made = find_resource_note(*notes, link, fallback);
    // If the agent wrote no note that can be found by link or fallback path, the change still
    // succeeds with the agent's reply and created false.
    if (!made) return result(true, relative, kind, reply, metadata);
    path = made->value("path", std::string());
  }
  metadata["created"] = creating;
  // Reports the path and whether it changed at the point of failure, so partial work stays
  // visible.
  const auto finish_error = [&](const std::string& answer) {
    metadata["path"] = path;
    metadata["modified"] = path != before_path || note_bytes(path) != before_bytes;
    return result(false, relative, kind, answer, metadata);
  };
  json front_matter = note_front_matter(path);
  json updates = json::object();
  if (front_matter.value("source_resource", json()) != json(link)) updates["source_resource"] = link;
  const std::string current_stem = fs::path(path).stem().string();
  std::string target = path;
  if (creating) {
    const json given = front_matter.value("name", json());
    // The front-matter name is cleaned, with the file stem as fallback.
    const std::string name = sanitize_note_name(given.is_string() ? given.get<std::string>() : std::string(), stem);
    const std::string day_dir = daily_dir() + "/" + date + "/";
    std::string final_name = name;
    // A candidate is taken only when another file already exists there; the note's own current
    // path never counts.
    const auto taken = [&](const std::string& candidate) {
      const std::string candidate_path = day_dir + candidate + ".md";
      return candidate_path != path && fs::exists(workspace_path() / candidate_path, ec);
    };
    // Collisions try name--hash, then name--hash-2 up to name--hash-99, and fail after that. For
    // example, "Report" becomes "Report--" plus eight hex digits.
    if (taken(final_name)) {
      final_name = name + "--" + sha1_prefix(relative);
      for (int n = 2; taken(final_name); ++n) {
        if (n > 99) return finish_error(fmt::format("cannot allocate unique note name for: {}", quote_value(name)));
        final_name = fmt::format("{}--{}-{}", name, sha1_prefix(relative), n);
      }
    }
    if (front_matter.value("name", json()) != json(final_name)) updates["name"] = final_name;
    target = day_dir + final_name + ".md";
  } else {
    // Updates only bring the front-matter name in line with the current filename; target stays the
    // same path, so an updated note is never moved.
    const std::string name = sanitize_note_name(current_stem, current_stem);
    if (front_matter.value("name", json()) != json(name)) updates["name"] = name;
  }
  // All changed keys go in one frontmatter_update call, and it is skipped when nothing differs.
  if (!updates.empty()) {
    const Response updated = run_job("frontmatter_update", json{{"path", path}, {"metadata", updates}});
    if (!updated.success) return finish_error("frontmatter_update failed: " + updated.answer_text());
  }
  if (target != path) {
    const Response moved =
        run_job("move", json{{"src_path", path}, {"dst_path", target}, {"overwrite", false}, {"retarget", true}});
    if (!moved.success) return finish_error("move failed: " + moved.answer_text());
    path = target;
  }
  const auto after_bytes = note_bytes(path);
  metadata["path"] = path;
  // Same rule as for conversation notes: no note before or after means not modified.
  metadata["modified"] = (before_bytes || after_bytes) && (path != before_path || after_bytes != before_bytes);
  metadata["index"] = refresh_day_index(workspace_path(), daily_dir(), date);
  return result(true, relative, kind, reply, metadata);
}

json AutoResourceStep::handle_deleted(const std::string& relative, const std::string& date, const std::string& stem,
                                      const std::string& link, const std::string& fallback) {
  std::string error;
  const auto notes = day_notes(date, error);
  if (!notes) return result(false, relative, "deleted", error);
  const auto note = find_resource_note(*notes, link, fallback);
  // Without a listed note, the fallback path is still tried.
  const std::string path = note ? note->value("path", std::string()) : fallback;
  std::error_code probe;
  // A separate error code for the probe keeps a failed check from being reported as a failed
  // delete.
  const bool existed = fs::is_regular_file(workspace_path() / path, probe);
  std::error_code ec;
  // The index watcher drops the removed note from the store.
  if (existed) fs::remove(workspace_path() / path, ec);
  json metadata = {{"path", path},
                   {"session_id", stem},
                   {"source_resource", link},
                   {"action", "deleted"},
                   {"modified", existed && !ec},
                   {"index", refresh_day_index(workspace_path(), daily_dir(), date)}};
  if (ec) return result(false, relative, "deleted", "Error: cannot delete " + path + ": " + ec.message(), metadata);
  // Succeeds even when no note file existed to remove.
  return result(true, relative, "deleted", "Deleted resource note: " + path, metadata);
}

}  // namespace mnemo
