// The daily note steps: write a conversation's note, list a day's notes, rebuild a day's index.
#include <algorithm>
#include <nlohmann/json.hpp>

#include "mnemo/core/registry.hpp"
#include "mnemo/steps/file/file_steps.hpp"
#include "mnemo/utils/day_index.hpp"
#include "mnemo/utils/workspace_path.hpp"

namespace mnemo {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

namespace {

// `date` of the run when given (validated by the caller), else today. An evolution step that
// offers this job to its agent sets its own day through the wrapper's `tool_defaults`.
std::string run_date(const RuntimeContext& ctx, const std::string& today) {
  // An empty `date` counts as absent, so the run falls back to `today`.
  const std::string date = ctx.get_string("date");
  return date.empty() ? today : date;
}

}  // namespace

// Checks the inputs, builds the note path {daily_dir}/{day}/{name}.md, delegates the write to a
// freshly built write step, and refreshes the day's index only when that write succeeds.
void DailyWriteStep::execute() {
  RuntimeContext& ctx = context();
  std::vector<std::string> missing;
  // A key that is present but null counts as missing, just like an absent one; all missing names
  // are reported together, e.g. "missing required parameter(s): name, content".
  for (const char* key : {"name", "description", "session_id", "content"}) {
    if (!ctx.contains(key) || ctx.get(key, nullptr).is_null()) missing.emplace_back(key);
  }
  if (!missing.empty()) {
    std::string names;
    for (const auto& key : missing) names += (names.empty() ? "" : ", ") + key;
    return fail_with("missing required parameter(s): " + names, json::object());
  }
  const std::string name = ctx.get_string("name");
  const std::string session_id = ctx.get_string("session_id");
  // Both values become parts of file paths (the note name and the dialog link), so each must pass
  // the single-component check.
  if (auto reason = check_name_component(name, "name")) return fail_with(*reason, {{"name", name}});
  if (auto reason = check_name_component(session_id, "session_id")) {
    return fail_with(*reason, {{"session_id", session_id}});
  }
  const std::string given_date = ctx.get_string("date");
  // Only a date that is actually given is checked; an empty one falls back to today.
  if (!given_date.empty() && !is_iso_date(given_date)) {
    return fail_with("date must be YYYY-MM-DD", {{"date", given_date}});
  }
  const std::string day = run_date(ctx, today());
  const std::string daily = daily_dir();
  const std::string path = daily + "/" + day + "/" + name + ".md";
  // A wiki-style link to the session's dialog file, e.g. session dir "sessions" and id "abc" give
  // "[[sessions/dialog/abc.jsonl]]".
  const std::string source_conversation = "[[" + session_dir() + "/dialog/" + session_id + ".jsonl]]";
  json metadata = json::object();
  const json given_metadata = ctx.get("metadata", json::object());
  // Caller metadata is merged in, except null values and the four reserved keys; session_id and
  // source_conversation are then set from this run, so the caller cannot override them. Metadata
  // that is not an object is ignored.
  if (given_metadata.is_object()) {
    for (const auto& [key, value] : given_metadata.items()) {
      if (key == "name" || key == "session_id" || key == "description" || key == "source_conversation") continue;
      if (!value.is_null()) metadata[key] = value;
    }
  }
  // Set after the merge so this run's values always win over anything the caller passed.
  metadata["session_id"] = session_id;
  metadata["source_conversation"] = source_conversation;

  // A separate context keeps the write step's response out of this one's. It gets exactly these
  // five fields, and it shares the stop and cancel tokens, so cancelling the run also stops the
  // write.
  RuntimeContext write_context(json{{"path", path},
                                    {"name", name},
                                    {"description", ctx.get_string("description")},
                                    {"content", ctx.get_string("content")},
                                    {"metadata", metadata}},
                               nullptr, ctx.stop_token, ctx.cancel_token);
  (*build_step("write_step", app_context()))(write_context);
  const json result_meta{
      {"date", day}, {"path", path}, {"session_id", session_id}, {"source_conversation", source_conversation}};
  // On a failed write the index is left alone, but the caller still gets the date, path and
  // session in the metadata.
  if (!write_context.response.success) {
    ctx.response.fail("write failed: " + write_context.response.answer_text());
    ctx.response.metadata->update(result_meta);
    return;
  }
  // Refreshed after the write so the new note is included; the refresh result is returned under
  // "index".
  const json index = refresh_day_index(workspace_path(), daily, day);
  json& meta = *ctx.response.metadata;
  meta.update(result_meta);
  meta["name"] = name;
  meta["description"] = ctx.get_string("description");
  meta["index"] = index;
  // The answer is the write step's own answer.
  ctx.response.set_answer(write_context.response.answer_text());
}

// Resolves the day directory first, so a date that leads outside the workspace fails before
// anything is listed.
void DailyListStep::execute() {
  RuntimeContext& ctx = context();
  const std::string day = run_date(ctx, today());
  const std::string daily = daily_dir();
  const ResolvedPath dir = resolve_workspace_path(workspace_path(), daily + "/" + day);
  if (!dir.ok()) return fail_with(dir.error, {{"date", day}, {"error", dir.error}});
  const std::vector<ojson> notes = list_day_notes(workspace_path(), daily, day);
  std::string answer;
  json listed = json::array();
  for (const auto& note : notes) {
    // Each note becomes one line "- path: … key: value …": the four kFirst keys in fixed order,
    // then the other keys in the note's own order, which ordered_json keeps.
    std::string line = "- path: " + note["path"].get<std::string>();
    auto add = [&](const std::string& key, const ojson& value) {
      // Null values and empty strings are left out, so a line shows only the fields that are set.
      if (value.is_null() || (value.is_string() && value.get<std::string>().empty())) return;
      line += " " + key + ": " + front_matter_value_text(value);
    };
    static const std::vector<std::string> kFirst{"name", "description", "session_id", "source_conversation"};
    for (const auto& key : kFirst) {
      if (note.contains(key)) add(key, note[key]);
    }
    for (const auto& [key, value] : note.items()) {
      if (key == "path" || std::find(kFirst.begin(), kFirst.end(), key) != kFirst.end()) continue;
      add(key, value);
    }
    answer += (answer.empty() ? "" : "\n") + line;
    // Converting to json sorts the keys, so the metadata copy loses the order that the answer line
    // keeps.
    listed.push_back(json(note));
  }
  json& meta = *ctx.response.metadata;
  meta["date"] = day;
  meta["count"] = notes.size();
  meta["notes"] = listed;
  // With no notes the answer names the day instead of being empty.
  ctx.response.set_answer(notes.empty() ? "No notes found for " + day : answer);
}

// refresh_day_index reports a failure as an "error" key rather than by throwing.
void DailyReindexStep::execute() {
  RuntimeContext& ctx = context();
  const std::string day = run_date(ctx, today());
  const json result = refresh_day_index(workspace_path(), daily_dir(), day);
  if (result.contains("error")) {
    // On failure the whole result replaces the metadata instead of being merged into it.
    ctx.response.fail("Error: " + result["error"].get<std::string>());
    *ctx.response.metadata = result;
    return;
  }
  json& meta = *ctx.response.metadata;
  meta["date"] = day;
  meta["path"] = result["path"];
  meta["created"] = result["created"];
  // notes_count is the length of the result's "notes" list, which the answer repeats.
  meta["notes_count"] = result["notes"].size();
  ctx.response.set_answer("Reindexed " + result["path"].get<std::string>() + " (" +
                          std::to_string(result["notes"].size()) + " note(s))");
}

// These names are the ones configuration and other steps use; DailyWriteStep builds "write_step"
// by name, so renaming it breaks daily writes.
void register_builtin_file_steps(ComponentRegistry& registry) {
  registry.add_step<ReadStep>("read_step");
  registry.add_step<ReadImageStep>("read_image_step");
  registry.add_step<StatStep>("stat_step");
  registry.add_step<ListStep>("list_step");
  registry.add_step<WriteStep>("write_step");
  registry.add_step<EditStep>("edit_step");
  registry.add_step<MoveStep>("move_step");
  registry.add_step<DeleteStep>("delete_step");
  registry.add_step<FrontmatterReadStep>("frontmatter_read_step");
  registry.add_step<FrontmatterUpdateStep>("frontmatter_update_step");
  registry.add_step<FrontmatterDeleteStep>("frontmatter_delete_step");
  registry.add_step<DailyWriteStep>("daily_write_step");
  registry.add_step<DailyListStep>("daily_list_step");
  registry.add_step<DailyReindexStep>("daily_reindex_step");
}

}  // namespace mnemo
