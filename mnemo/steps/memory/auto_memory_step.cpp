/*
 * Files a conversation into a daily memory note by running an agent, then repairs the note's
 * bookkeeping. AutoMemoryStep::execute holds the shared evolution lock and works out the note's
 * day. It can save the transcript, and it finds any note already tied to the session through the
 * daily_list job. It then runs the agent with create or update tools. Whether the agent returns or
 * throws, the step lists the day again to find a new note, stamps session_id and
 * source_conversation into its front matter, and moves it to match its front-matter name. It then
 * compares bytes from before and after to report a change and refreshes the day index. The
 * MemoryStep helpers here (settings, agent call, day listing, note reading) are shared with
 * AutoResourceStep.
 */
#include <fmt/format.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "common/strings.hpp"
#include "mnemo/agent/agent_wrapper.hpp"
#include "mnemo/core/application.hpp"
#include "mnemo/core/registry.hpp"
#include "mnemo/steps/memory/memory_steps.hpp"
#include "mnemo/steps/memory/transcript.hpp"
#include "mnemo/utils/atomic_file.hpp"
#include "mnemo/utils/day_index.hpp"
#include "mnemo/utils/front_matter.hpp"
#include "mnemo/utils/workspace_path.hpp"

namespace mnemo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Byte cap passed to read_state_file when a note is read: 32 shifted left by 20, that is
// 33,554,432 bytes.
constexpr std::size_t NOTE_MAX_BYTES = std::size_t{32} << 20;
// A new note may only be made through daily_write; an update gets read, edit, frontmatter_update
// and write.
const std::vector<std::string> CREATE_TOOLS = {"daily_write"};
const std::vector<std::string> UPDATE_TOOLS = {"read", "edit", "frontmatter_update", "write"};

// Only a non-empty string overrides the fallback, so null, a number or "" all give the default;
// daily_dir set to "" still yields "daily".
std::string text_setting(const json& value, std::string_view fallback) {
  return value.is_string() && !value.get<std::string>().empty() ? value.get<std::string>() : std::string(fallback);
}

// The first note of the session: by `session_id`, else by `source_conversation`.
std::optional<json> find_session_note(const json& notes, const std::string& session_id, const std::string& link) {
  // The session_id pass covers every note before any link is tried, so a session_id match wins
  // even over an earlier note that carries the link.
  for (const auto& note : notes) {
    if (note.is_object() && note.value("session_id", json()).is_string() && note["session_id"] == session_id) {
      return note;
    }
  }
  // Second pass for notes that carry the conversation link but no session_id.
  for (const auto& note : notes) {
    if (note.is_object() && note.value("source_conversation", json()).is_string() &&
        note["source_conversation"] == link) {
      return note;
    }
  }
  return std::nullopt;
}

}  // namespace

// ---- MemoryStep ----

std::recursive_mutex& evolution_lock(ApplicationContext& app) {
  // One recursive mutex per application context, made on first use and shared under this key by
  // the memory and resource steps. Because it is recursive, a thread that already holds it can
  // lock it again without deadlock.
  return *app.shared_object<std::recursive_mutex>("mnemo.evolution_lock",
                                                  [] { return std::make_shared<std::recursive_mutex>(); });
}

std::string MemoryStep::daily_dir() const {
  return text_setting(config_value("daily_dir"), "daily");
}

// Leading and trailing slashes are stripped so that joining with "/dialog/" gives single
// separators; "/session/" becomes "session".
std::string MemoryStep::session_dir() const {
  std::string dir = text_setting(config_value("session_dir"), "session");
  while (!dir.empty() && dir.front() == '/') dir.erase(dir.begin());
  while (!dir.empty() && dir.back() == '/') dir.pop_back();
  return dir;
}

std::string MemoryStep::today() const {
  const json zone = config_value("timezone");
  return today_iso(zone.is_string() ? zone.get<std::string>() : std::string());
}

std::string MemoryStep::run_agent(const std::string& system_prompt, const std::string& user_message,
                                  const std::vector<std::string>& tools, const std::string& agent_session_id,
                                  const json& tool_defaults) {
  // With no wrapper this throws, and execute catches it as an agent failure.
  auto* wrapper = component<BaseAgentWrapper>("agent_wrapper", false);
  if (!wrapper) throw std::runtime_error("the memory agent needs an agent_wrapper component");
  json options = {{"system_prompt", system_prompt}, {"job_tools", tools}, {"tool_defaults", tool_defaults}};
  if (!agent_session_id.empty()) {
    // A session that exists is continued; otherwise one starts under that id.
    const auto* framework = dynamic_cast<AsAgentWrapper*>(wrapper);
    std::error_code ec;
    // Only an AsAgentWrapper exposes a session directory, so any other wrapper always gets the id
    // as a new session_id. Because of the error_code overload, a failed check counts as absent.
    const bool exists = framework && fs::exists(framework->session_directory() / (agent_session_id + ".jsonl"), ec);
    options[exists ? "resume" : "session_id"] = agent_session_id;
  }
  const AgentReply reply = wrapper->reply(user_message, options, context().cancel_token);
  return agent_reply_text(reply.to_json());
}

std::optional<json> MemoryStep::day_notes(const std::string& date, std::string& error) {
  // Failure yields nullopt plus an error text; a missing or non-array "notes" yields an empty
  // array, so "no notes" stays distinct from "listing failed".
  const Response listed = run_job("daily_list", json{{"date", date}});
  if (!listed.success) {
    error = "daily_list failed: " + listed.answer_text();
    return std::nullopt;
  }
  const json& notes = listed.metadata->contains("notes") ? (*listed.metadata)["notes"] : json::array();
  return notes.is_array() ? notes : json::array();
}

// A missing file and a read that throws both give nullopt, so callers treat an unreadable note as
// absent when comparing before and after bytes.
std::optional<std::string> MemoryStep::note_bytes(const std::string& relative_path) const {
  try {
    const StateFileRead read = read_state_file(workspace_path() / relative_path, NOTE_MAX_BYTES);
    if (!read.exists) return std::nullopt;
    return read.content;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Any failure (no file, no front matter, front matter that is not a mapping, a parse exception)
// gives an empty object, so every field looks absent and callers rewrite it.
json MemoryStep::note_front_matter(const std::string& relative_path) const {
  const auto bytes = note_bytes(relative_path);
  if (!bytes) return json::object();
  try {
    nlohmann::ordered_json front_matter;
    std::string body;
    if (!split_note(*bytes, front_matter, body) || !front_matter.is_object()) return json::object();
    return json(front_matter);
  } catch (const std::exception&) {
    return json::object();
  }
}

// Walks the content blocks from last to first and returns the last text block that is non-empty
// after trimming, else the trimmed "result" field. With blocks [text "Done", tool_use, text "  "],
// the result is "Done".
std::string agent_reply_text(const json& reply) {
  const json last = reply.value("last_message", json::object());
  if (last.is_object() && last.contains("content") && last["content"].is_array()) {
    const json& blocks = last["content"];
    for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) {
      if (!it->is_object() || it->value("type", "") != "text" || !(*it).contains("text") ||
          !(*it)["text"].is_string()) {
        continue;
      }
      const std::string text(common::trim((*it)["text"].get<std::string>()));
      if (!text.empty()) return text;
    }
  }
  return std::string(common::trim(reply.value("result", std::string())));
}

// ---- AutoMemoryStep ----

AutoMemoryStep::AutoMemoryStep(const ComponentConfig& config, ApplicationContext* app_context)
    : MemoryStep(config, app_context, "AutoMemoryStep") {
  // Transcripts are saved unless the config turns this off.
  save_transcript_ = take_bool("save_transcript", true);
  load_prompt_files({"auto_memory_step.yaml"});
}

void AutoMemoryStep::execute() {
  // An empty lock when there is no application context; otherwise the lock is held for the whole
  // run.
  std::unique_lock<std::recursive_mutex> lock;
  if (app_context()) lock = std::unique_lock(evolution_lock(*app_context()));
  RuntimeContext& run = context();
  Response& response = run.response;
  const json messages = normalize_messages(run.get("messages", json::array()));
  const std::string session_id = run.get_string("session_id");
  const std::string hint = run.get_string("memory_hint");
  const json n_messages = messages.size();
  logger().info("auto memory start — messages={} hint={}", messages.size(), hint.empty() ? "no" : "yes");

  // Validation happens before any transcript or note is written.
  if (session_id.empty()) return response.fail("Error: session_id is required");
  if (const auto reason = check_name_component(session_id, "session_id")) return response.fail("Error: " + *reason);
  std::string day;
  const json given_date = run.get("date", nullptr);
  // A null or empty-string date means "derive one"; any other non-string or non-ISO value fails,
  // and the metadata echoes the value given.
  if (!given_date.is_null() && !(given_date.is_string() && given_date.get<std::string>().empty())) {
    if (!given_date.is_string() || !is_iso_date(given_date.get<std::string>())) {
      response.fail("Error: date must be YYYY-MM-DD");
      *response.metadata = {{"date", given_date}, {"modified", false}, {"n_messages", n_messages}};
      return;
    }
    day = given_date.get<std::string>();
  } else {
    // Falls back to the newest message date, then to today in the configured timezone.
    day = latest_message_date(messages);
    if (day.empty()) day = today();
  }
  // Wiki link to the transcript path relative to the workspace, the same file saved below; session
  // "abc" with the default dir gives "[[session/dialog/abc.jsonl]]".
  const std::string link = "[[" + session_dir() + "/dialog/" + session_id + ".jsonl]]";
  json metadata = {{"date", day},       {"path", nullptr},          {"created", false},
                   {"modified", false}, {"n_messages", n_messages}, {"source_conversation", link}};

  // The transcript is saved before the empty check. With no messages nothing is written and the
  // step answers "Skipped" without failing.
  if (save_transcript_ && !messages.empty()) {
    const auto path = workspace_path() / session_dir() / "dialog" / (session_id + ".jsonl");
    const TranscriptWrite write = save_transcript(path, messages);
    logger().info("transcript {} — session={} messages={}", to_string(write), session_id, messages.size());
  }
  if (messages.empty()) {
    response.set_answer("Skipped: no messages");
    *response.metadata = {{"date", day}, {"modified", false}, {"n_messages", 0}};
    return;
  }

  std::string error;
  auto notes = day_notes(day, error);
  if (!notes) {
    response.fail(error);
    *response.metadata = metadata;
    return;
  }
  // The path and bytes before the agent runs are kept to decide "modified" later; no matching note
  // means a create run.
  const auto existing = find_session_note(*notes, session_id, link);
  const std::string before_path = existing ? existing->value("path", std::string()) : std::string();
  const auto before_bytes = before_path.empty() ? std::nullopt : note_bytes(before_path);
  const bool creating = !existing;
  bool agent_failed = false;

  const json values = {{"today", day},
                       {"note", hint.empty() ? std::string("(none)") : hint},
                       {"note_path", before_path},
                       {"session_id", session_id},
                       {"history", render_history(messages)}};
  const std::string user_message = prompt_format(creating ? "user_message_create" : "user_message_update", values);
  std::string reply;
  try {
    // An empty agent session id starts a new agent session each run; the tool defaults pin
    // daily_write to this day and session.
    reply = run_agent(get_prompt("system_prompt"), user_message, creating ? CREATE_TOOLS : UPDATE_TOOLS, std::string(),
                      json{{"daily_write", {{"date", day}, {"session_id", session_id}}}});
  } catch (const std::exception& failure) {
    // The agent may have written before it failed: the bookkeeping below still runs.
    logger().warning("memory agent failed — session={} error={}", session_id, failure.what());
    reply = std::string("Error: memory agent failed: ") + failure.what();
    agent_failed = true;
  }

  std::string path = before_path;
  // A create run does not know the new note's path, so the day is listed again; path stays empty
  // if no note matches the session or the link.
  if (creating) {
    notes = day_notes(day, error);
    if (!notes) {
      response.fail(error);
      *response.metadata = metadata;
      return;
    }
    const auto made = find_session_note(*notes, session_id, link);
    path = made ? made->value("path", std::string()) : std::string();
  }
  // "created" is true only when a new note was actually found.
  metadata["created"] = creating && !path.empty();
  // Records the path and modified state at the moment of failure, so changes the agent already
  // made are still reported.
  const auto fail_here = [&](const std::string& answer) {
    const auto after = path.empty() ? std::nullopt : note_bytes(path);
    metadata["path"] = path.empty() ? json(nullptr) : json(path);
    metadata["modified"] = path != before_path || after != before_bytes;
    response.fail(answer);
    *response.metadata = metadata;
  };
  // Both fields are rewritten if either differs, so find_session_note matches this note on later
  // runs.
  if (!path.empty()) {
    const json front_matter = note_front_matter(path);
    if (front_matter.value("session_id", json()) != json(session_id) ||
        front_matter.value("source_conversation", json()) != json(link)) {
      const Response updated =
          run_job("frontmatter_update",
                  json{{"path", path}, {"metadata", {{"session_id", session_id}, {"source_conversation", link}}}});
      if (!updated.success) return fail_here("frontmatter_update failed: " + updated.answer_text());
    }
    // A non-blank front-matter name becomes the filename under daily_dir/day; name "Standup" on
    // day D gives "daily/D/Standup.md".
    const json name = front_matter.value("name", json());
    if (name.is_string() && !common::trim(name.get<std::string>()).empty()) {
      const std::string wanted = name.get<std::string>();
      if (const auto reason = check_name_component(wanted, "name")) return fail_here("Error: " + *reason);
      const std::string target = daily_dir() + "/" + day + "/" + wanted + ".md";
      if (target != path) {
        // With overwrite false, an existing file at the target makes the move fail instead of
        // being replaced.
        const Response moved =
            run_job("move", json{{"src_path", path}, {"dst_path", target}, {"overwrite", false}, {"retarget", true}});
        if (!moved.success) return fail_here("move failed: " + moved.answer_text());
        path = target;
      }
    }
  }
  const auto after_bytes = path.empty() ? std::nullopt : note_bytes(path);
  // False when no note existed before or after; otherwise true if the path changed or the content
  // differs. An update that leaves path and bytes unchanged reports false.
  const bool modified = (before_bytes || after_bytes) && (path != before_path || after_bytes != before_bytes);
  metadata["path"] = path.empty() ? json(nullptr) : json(path);
  metadata["modified"] = modified;
  // The day index is refreshed even when no note exists.
  metadata["index"] = refresh_day_index(workspace_path(), daily_dir(), day);
  // An agent failure is reported only after the bookkeeping above, with the error text as the
  // answer.
  if (agent_failed) {
    response.fail(reply);
  } else {
    response.set_answer(reply);
  }
  *response.metadata = metadata;
}

void register_builtin_memory_steps(ComponentRegistry& registry) {
  // Names under which both memory steps are created from configuration.
  registry.add_step<AutoMemoryStep>("auto_memory_step");
  registry.add_step<AutoResourceStep>("auto_resource_step");
}

}  // namespace mnemo
