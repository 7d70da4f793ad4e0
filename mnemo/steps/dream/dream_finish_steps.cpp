// The last steps of a dream (topics and checkpoint), the summary, and proactive_step.
#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "common/strings.hpp"
#include "mnemo/components/store_components.hpp"
#include "mnemo/core/registry.hpp"
#include "mnemo/steps/dream/dream_steps.hpp"
#include "mnemo/steps/dream/dream_support.hpp"
#include "mnemo/utils/day_index.hpp"
#include "mnemo/utils/front_matter.hpp"
#include "mnemo/utils/workspace_path.hpp"

namespace mnemo {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// Builds <daily>/<day>/<stem>.yaml, where stem is the state's topic_session_id; an absent or empty
// id falls back to "interests".
std::string interests_rel(const json& state, const std::string& daily, const std::string& day) {
  const std::string stem = state.value("topic_session_id", "interests");
  return daily + "/" + day + "/" + (stem.empty() ? std::string("interests") : stem) + ".yaml";
}

// Title and reason required; keywords and paths trimmed.
json clean_topics(const json& raw) {
  // Non-array input yields an empty list. Items that aren't objects, or that lack a title or
  // reason after trimming, are skipped, and only non-blank text paths are kept. Evidence may end
  // up empty.
  json topics = json::array();
  if (!raw.is_array()) return topics;
  for (const auto& item : raw) {
    if (!item.is_object()) continue;
    const std::string title = trimmed_text_field(item, "title");
    const std::string reason = trimmed_text_field(item, "reason");
    if (title.empty() || reason.empty()) continue;
    json paths = json::array();
    if (item.contains("paths") && item["paths"].is_array()) {
      for (const auto& path : item["paths"]) {
        if (path.is_string() && !common::trim(path.get<std::string>()).empty()) {
          paths.push_back(std::string(common::trim(path.get<std::string>())));
        }
      }
    }
    topics.push_back({{"title", title},
                      {"reason", reason},
                      {"evidence", trimmed_text_field(item, "evidence")},
                      {"keywords", clean_keywords(item)},
                      {"paths", paths}});
  }
  return topics;
}

}  // namespace

// Topic count defaults to 3 and the diversity window to 7 days. The prompt file supplies the
// topics prompts that execute formats.
DreamTopicsStep::DreamTopicsStep(const ComponentConfig& config, ApplicationContext* app_context)
    : BaseStep(config, app_context, "DreamTopicsStep"),
      topic_count_(take_int("topic_count", 3)),
      topic_diversity_days_(take_int("topic_diversity_days", 7)) {
  load_prompt_files({"dream_steps.yaml"});
}

// Chooses and writes the day's interest topics from the candidates in the dream state. When an
// agent exists, it picks among the candidates with the same day's and recent days' topics in view.
// Titles already used are then filtered out, and the file is capped at the topic count.
void DreamTopicsStep::execute() {
  RuntimeContext& ctx = context();
  json state = load_dream_state(ctx);
  const long long topic_count = dream_run_number(ctx, "topic_count", topic_count_);
  const long long diversity_days = dream_run_number(ctx, "topic_diversity_days", topic_diversity_days_);
  std::string day = state["date"].get<std::string>();
  // With no single date, the last of the scan dates becomes the target day.
  if (day.empty() && !state["dates"].empty()) day = state["dates"].back().get<std::string>();
  // Having no target day is a skip, not a failure: the response keeps success true.
  if (day.empty()) {
    store_dream_state(ctx, state);
    ctx.response.set_answer("Skipped interests.yaml write: no target date");
    return;
  }
  const fs::path workspace = workspace_path();
  const std::string daily = dream_setting_dir(*this, "daily_dir");
  const std::string rel = interests_rel(state, daily, day);
  const json candidates = state["topics"];
  std::error_code ec;
  // Without candidates, an existing file is left as is but still recorded in the state with its
  // topic count, so DreamFinishStep records it in the catalog.
  if (candidates.empty()) {
    if (fs::exists(workspace / rel, ec)) {
      state["interests_path"] = rel;
      state["interests_paths"] = json::array({rel});
      state["topics_written"] = read_interest_topics(workspace / rel).size();
      store_dream_state(ctx, state);
      ctx.response.set_answer("Kept existing interest topic(s) at " + rel);
    } else {
      store_dream_state(ctx, state);
      ctx.response.set_answer("Skipped interests.yaml write: no new topic candidates");
    }
    return;
  }
  try {
    const json same_day = read_interest_topics(workspace / rel);
    json recent = json::array();
    // Collects topics from the files of each of the previous diversity_days days under the same
    // stem. For example, 7 reads up to 7 files. The walk stops at the first date shift_iso_date
    // cannot produce.
    for (long long back = 1; back <= diversity_days; ++back) {
      const auto earlier = shift_iso_date(day, static_cast<int>(-back));
      if (!earlier) break;
      for (const auto& topic : read_interest_topics(workspace / interests_rel(state, daily, *earlier))) {
        recent.push_back(topic);
      }
    }
    json selected = candidates;
    // Without an agent, the candidates are used as they are. An agent reply whose cleaned topics
    // come back empty also falls back to them.
    if (BaseAgentWrapper* agent = dream_agent(*this)) {
      const std::string user = prompt_format("topics_user_message", {{"date", day},
                                                                     {"topic_count", topic_count},
                                                                     {"diversity_days", diversity_days},
                                                                     {"candidates_json", pretty_json(candidates)},
                                                                     {"same_day_json", pretty_json(same_day)},
                                                                     {"recent_topics_json", pretty_json(recent)}});
      const json chosen =
          clean_topics(parse_structured_reply(ask_agent(*agent, ctx, get_prompt("topics_system_prompt"), user, {}))
                           .value("topics", json::array()));
      if (!chosen.empty()) selected = chosen;
    }
    // Normalised titles from the same day and recent days mark which titles are taken. A failed
    // insert also drops duplicates among the selected topics.
    std::set<std::string> seen;
    for (const auto& topic : same_day) seen.insert(normalise_topic_title(topic["title"].get<std::string>()));
    for (const auto& topic : recent) seen.insert(normalise_topic_title(topic["title"].get<std::string>()));
    // Topics already in the day's file stay first, and new ones are appended only up to
    // topic_count. For example, a count of 3 with 1 existing topic adds at most 2.
    json result = same_day;
    for (const auto& topic : selected) {
      if (static_cast<long long>(result.size()) >= topic_count) break;
      const std::string title = normalise_topic_title(topic.value("title", ""));
      if (title.empty() || !seen.insert(title).second) continue;
      result.push_back(topic);
    }
    while (static_cast<long long>(result.size()) > topic_count) result.erase(result.end() - 1);
    // After the trim the list holds at most topic_count entries, so a day file that already held
    // more loses its later topics when rewritten. The day index is refreshed only after the file
    // is written.
    write_interests_file(workspace / rel, day, diversity_days, result);
    refresh_day_index(workspace, daily, day);
    state["interests_path"] = rel;
    state["interests_paths"] = json::array({rel});
    // The count includes topics kept from the existing file, not only new ones.
    state["topics_written"] = result.size();
    store_dream_state(ctx, state);
    ctx.response.set_answer("Wrote " + std::to_string(result.size()) + " interest topic(s) to " + rel);
  } catch (const std::exception& e) {
    // Any failure while reading, asking or writing is recorded as topic_error and in the shared
    // errors list, which later makes DreamFinishStep report failure.
    state["topic_error"] = exception_text(e);
    state["errors"].push_back(state["topic_error"]);
    store_dream_state(ctx, state);
    ctx.response.fail("Error: " + state["topic_error"].get<std::string>());
  }
}

// persist defaults to true; when it is false, this step never dumps the catalog.
DreamFinishStep::DreamFinishStep(const ComponentConfig& config, ApplicationContext* app_context)
    : BaseStep(config, app_context, "DreamFinishStep"), persist_(take_bool("persist", true)) {}

// Closes a dream run. Records the mtimes of the produced or changed files in the catalog, stores
// the checkpointed paths and the summary in the state, and sets the response from the summary.
void DreamFinishStep::execute() {
  RuntimeContext& ctx = context();
  json state = load_dream_state(ctx);
  auto* catalog = component<LocalFileCatalog>("file_catalog", false);
  // A missing catalog throws, unlike the recoverable errors collected in the state.
  if (!catalog) throw std::runtime_error("dream_finish_step requires file_catalog");
  const fs::path workspace = workspace_path();
  std::string daily = state["daily_dir"].get<std::string>();
  if (daily.empty()) daily = dream_setting_dir(*this, "daily_dir");
  std::set<std::string> held_back;
  // Failed and deferred paths are left out of the checkpoint, so they get no catalog entry here.
  for (const char* key : {"failed_paths", "deferred_paths"}) {
    for (const auto& path : state[key]) held_back.insert(path.get<std::string>());
  }
  std::vector<std::string> checkpoint;
  for (const auto& path : state["changed_paths"]) {
    if (!held_back.count(path.get<std::string>())) checkpoint.push_back(path.get<std::string>());
  }
  std::vector<std::string> record = checkpoint;
  for (const auto& path : state["interests_paths"]) record.push_back(path.get<std::string>());
  // Each scanned day's note is recorded as <daily>/<day>.md, alongside the checkpoint paths and
  // interests files.
  for (const auto& day : state["dates"]) record.push_back(daily + "/" + day.get<std::string>() + ".md");
  std::vector<FileNode> nodes;
  std::set<std::string> recorded;
  for (const auto& path : record) {
    const auto mtime = file_mtime(workspace / path);
    // Paths with no mtime are skipped, as are repeats, so each path is upserted at most once and
    // carries only its path and mtime.
    if (!mtime || !recorded.insert(path).second) continue;
    FileNode node;
    node.path = path;
    node.mtime = *mtime;
    nodes.push_back(std::move(node));
  }
  if (!nodes.empty()) catalog->upsert(nodes);
  // The catalog is also dumped when nothing was upserted but files were deleted.
  if (persist_ && (!nodes.empty() || !state["deleted_paths"].empty())) catalog->dump();
  json checkpointed = json::array();
  for (const auto& path : checkpoint) {
    // Only checkpoint paths that actually got a catalog node count as checkpointed.
    if (recorded.count(path)) checkpointed.push_back(path);
  }
  state["checkpoint_paths"] = checkpointed;
  state["summary"] = render_dream_summary(state);
  store_dream_state(ctx, state);
  // The summary is the answer either way; failed units or any collected error turn the response
  // into a failure.
  if (state["failed_units"].empty() && state["errors"].empty()) {
    ctx.response.set_answer(state["summary"].get<std::string>());
  } else {
    ctx.response.fail(state["summary"].get<std::string>());
  }
}

// Renders the state as a plain-text report, with missing counters shown as 0, for example "-
// Files: 4 scanned, 1 changed, 3 unchanged, 0 deleted".
std::string render_dream_summary(const json& state) {
  std::vector<std::string> lines{"AutoDream completed", ""};
  lines.push_back("- Date: " + state.value("date", ""));
  lines.push_back("- Scan window: " + join_json_texts(state.value("dates", json::array()), ", "));
  lines.push_back("- Files: " + std::to_string(state.value("files_scanned", 0)) + " scanned, " +
                  std::to_string(state.value("files_changed", 0)) + " changed, " +
                  std::to_string(state.value("files_unchanged", 0)) + " unchanged, " +
                  std::to_string(state.value("files_deleted", 0)) + " deleted");
  lines.push_back("- Extracted: " + std::to_string(state["units"].size()) + " unit(s), " +
                  std::to_string(state["topics"].size()) + " topic candidate(s)");
  lines.push_back("- Integrated: " + std::to_string(state["integrate_results"].size()) + " ok, " +
                  std::to_string(state["failed_units"].size()) + " failed");
  std::string topics_line = "- Topics: " + std::to_string(state.value("topics_written", 0)) + " written";
  // The list of destinations is appended only when interests files were recorded.
  if (!state["interests_paths"].empty()) topics_line += " to " + join_json_texts(state["interests_paths"], ", ");
  lines.push_back(topics_line);
  lines.push_back("- Catalog: checkpointed " + std::to_string(state["checkpoint_paths"].size()) + " changed path(s)");
  if (!state["nodes_created"].empty()) lines.push_back("- Created: " + join_json_texts(state["nodes_created"], ", "));
  if (!state["nodes_updated"].empty()) lines.push_back("- Updated: " + join_json_texts(state["nodes_updated"], ", "));
  if (!state["integrate_results"].empty()) {
    lines.emplace_back("");
    lines.emplace_back("Changes:");
    for (const auto& result : state["integrate_results"]) {
      const std::string target = result.value("target_path", "");
      const std::string action = result.value("action", "");
      // A result with no target shows "(unknown target)" and one with no action shows UPDATED; a
      // non-empty note follows after a colon.
      std::string line = "- [" + (target.empty() ? std::string("(unknown target)") : target) + "][" +
                         (action.empty() ? std::string("UPDATED") : action) + "]";
      if (!result.value("note", "").empty()) line += ": " + result.value("note", "");
      lines.push_back(line);
    }
  }
  if (!state["failed_paths"].empty())
    lines.push_back("- Failed paths: " + join_json_texts(state["failed_paths"], ", "));
  // Errors are joined with "; " rather than the ", " used for the other lists.
  if (!state["errors"].empty()) lines.push_back("- Errors: " + join_json_texts(state["errors"], "; "));
  return common::join(lines, "\n");
}

ProactiveStep::ProactiveStep(const ComponentConfig& config, ApplicationContext* app_context)
    : BaseStep(config, app_context, "ProactiveStep"), include_content_(take_bool("include_content", true)) {}

// Reports one day's interests file: its topics, plus its raw text when content is included, all
// merged into the response metadata.
void ProactiveStep::execute() {
  RuntimeContext& ctx = context();
  std::string day = ctx.get_string("date");
  if (day.empty()) day = dream_today(*this);
  const json include_value = ctx.get("include_content", include_content_);
  // Only a boolean per-run value overrides the setting; anything else, such as the string "false",
  // is ignored.
  const bool include = include_value.is_boolean() ? include_value.get<bool>() : include_content_;
  const std::string rel = dream_setting_dir(*this, "daily_dir") + "/" + day + "/interests.yaml";
  const fs::path file = workspace_path() / rel;
  json result{{"date", day},      {"path", rel},  {"topics", json::array()}, {"content", ""}, {"skipped", false},
              {"error", nullptr}, {"summary", ""}};
  std::error_code ec;
  // An invalid date or an absent file is a skip, and success stays true. The date check runs
  // first, so a value that isn't a date is never looked up as a file.
  if (!is_iso_date(day) || !fs::exists(file, ec)) {
    result["skipped"] = true;
    result["summary"] = "Skipped: interests file not found at " + rel;
    ctx.response.metadata->update(result);
    ctx.response.set_answer(result["summary"].get<std::string>());
    return;
  }
  try {
    // Raw bytes are decoded leniently, so invalid UTF-8 does not fail the step.
    if (include) result["content"] = decode_utf8_lossy(read_user_file(file));
    result["topics"] = read_interest_topics(file);
    result["summary"] = "Read " + std::to_string(result["topics"].size()) + " proactive topic(s) from " + rel;
    ctx.response.set_answer(result["summary"].get<std::string>());
  } catch (const std::exception& e) {
    result["error"] = exception_text(e);
    result["summary"] = "Error: " + exception_text(e);
    ctx.response.fail(result["summary"].get<std::string>());
  }
  // Metadata is merged on both success and error, so callers always find the same keys.
  ctx.response.metadata->update(result);
}

// Registers the five dream steps under the names that configurations use.
void register_builtin_dream_steps(ComponentRegistry& registry) {
  registry.add_step<DreamExtractStep>("dream_extract_step");
  registry.add_step<DreamIntegrateStep>("dream_integrate_step");
  registry.add_step<DreamTopicsStep>("dream_topics_step");
  registry.add_step<DreamFinishStep>("dream_finish_step");
  registry.add_step<ProactiveStep>("proactive_step");
}

}  // namespace mnemo
