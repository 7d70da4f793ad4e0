/*
 * Runs the first two dream stages over one shared state object kept under the "dream" key.
 * DreamExtractStep scans the markdown notes of a window of days and compares each file's
 * modification time with the file catalog's record to sort files into changed, unchanged and
 * deleted. It then packs the oldest changed files into a character budget and asks the model for
 * knowledge units and topics, keeping only entries that cite paths it was given.
 * DreamIntegrateStep sends each unit, with its source files, under a prompt chosen by the unit's
 * bucket and records the action and target note the reply names. Each step loads the state with
 * load_dream_state and stores it again before returning, and adds to failed_paths every path whose
 * content no model handled.
 */
#include "mnemo/steps/dream/dream_steps.hpp"

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "common/exception_type.hpp"
#include "common/strings.hpp"
#include "common/utf8.hpp"
#include "mnemo/components/as_llm/as_llm.hpp"
#include "mnemo/components/store_components.hpp"
#include "mnemo/core/registry.hpp"
#include "mnemo/steps/dream/dream_support.hpp"
#include "mnemo/utils/day_index.hpp"
#include "mnemo/utils/workspace_path.hpp"

namespace mnemo {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// Used only when neither the step's context_size nor the as_llm adapter gives a positive size; it
// yields a budget of 72000 * 3 / 2 = 108000 characters.
constexpr long long kDefaultContextTokens = 72000;
// The only buckets a unit may keep; any other value is rewritten to "wiki". Integration picks the
// prompt integrate_system_prompt_<bucket> and a digest subdirectory of the same name.
const std::vector<std::string> kBuckets{"procedure", "personal", "wiki"};
// The tools offered to the agent during integration; extraction offers only "read".
const std::vector<std::string> kIntegrateTools{"node_search", "read", "frontmatter_read",
                                               "write",       "edit", "frontmatter_update"};

// The allowed entries of an item's `paths`, without duplicates, in order.
json allowed_paths(const json& item, const std::set<std::string>& allowed) {
  json out = json::array();
  std::set<std::string> seen;
  const auto it = item.find("paths");
  // A missing or non-array `paths` gives an empty array, and callers then drop the item.
  if (it == item.end() || !it->is_array()) return out;
  for (const auto& path : *it) {
    if (!path.is_string()) continue;
    // Entries are trimmed before the lookup, so " a.md " matches "a.md"; entries that are not
    // strings are skipped.
    const std::string text(common::trim(path.get<std::string>()));
    if (allowed.count(text) && seen.insert(text).second) out.push_back(text);
  }
  return out;
}

}  // namespace

// Defaults: topic session "interests", a two-day window, at most five units, and context size 0,
// meaning it is worked out at run time.
DreamExtractStep::DreamExtractStep(const ComponentConfig& config, ApplicationContext* app_context)
    : BaseStep(config, app_context, "DreamExtractStep"),
      topic_session_id_(take_string("topic_session_id", "interests")),
      scan_days_(take_int("scan_days", 2)),
      max_units_(take_int("max_units", 5)),
      context_size_(take_int("context_size", 0)) {
  // The extract_* prompt templates used by execute come from this file.
  load_prompt_files({"dream_steps.yaml"});
}

void DreamExtractStep::execute() {
  RuntimeContext& ctx = context();
  json state = load_dream_state(ctx);
  auto* catalog = component<LocalFileCatalog>("file_catalog", false);
  if (!catalog) throw std::runtime_error("dream_extract_step requires file_catalog");
  const fs::path workspace = workspace_path();
  const std::string daily = dream_setting_dir(*this, "daily_dir");
  // The date comes from the run context first, then from a date already in the dream state, then
  // from today in the configured timezone.
  std::string date = ctx.get_string("date");
  if (date.empty()) date = state["date"].get<std::string>();
  if (date.empty()) date = dream_today(*this);
  // A run value replaces the setting only when it is a positive integer.
  const long long scan_days = dream_run_number(ctx, "scan_days", scan_days_);
  const long long max_units = dream_run_number(ctx, "max_units", max_units_);
  // Oldest day first; with scan_days 2 the window holds the day before `date` and `date` itself.
  const std::vector<std::string> dates = dream_window(date, scan_days);
  state["date"] = date;
  state["dates"] = dates;
  state["scan_days"] = scan_days;
  state["hint"] = ctx.get_string("hint");
  state["daily_dir"] = daily;
  state["workspace"] = workspace.string();
  state["topic_session_id"] = topic_session_id_;

  // found maps each workspace-relative markdown path on disk in the window to its mtime.
  // window_indexes holds the per-day index notes. interests holds the per-day topic files, which
  // are kept out of the comparison with the catalog.
  std::map<std::string, double> found;
  std::set<std::string> window_indexes;
  std::set<std::string> interests;
  for (const auto& day : dates) {
    // The day index is refreshed before its mtime is read, so the scan below sees the refreshed
    // file.
    refresh_day_index(workspace, daily, day);
    const std::string index = daily + "/" + day + ".md";
    window_indexes.insert(index);
    interests.insert(daily + "/" + day + "/" + topic_session_id_ + ".yaml");
    // file_mtime gives nothing unless the path is a regular file, so a missing index note is not
    // counted.
    if (auto mtime = file_mtime(workspace / index)) found[index] = *mtime;
    std::error_code ec;
    const fs::path day_dir = workspace / daily / day;
    // A day without a directory still contributes its index note.
    if (!fs::is_directory(day_dir, ec)) continue;
    // The error_code overloads end the walk of this day on an error instead of throwing, and
    // subdirectories that deny permission are skipped.
    for (auto it = fs::recursive_directory_iterator(day_dir, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      const std::string name = it->path().filename().string();
      // Hidden names and non-.md files are skipped. Keys are made workspace-relative with forward
      // slashes so they compare equal to catalog node paths.
      if (name.front() == '.' || it->path().extension() != ".md") continue;
      if (auto mtime = file_mtime(it->path())) {
        found[it->path().lexically_relative(workspace).generic_string()] = *mtime;
      } else {
        logger().warning("dream: cannot examine {}", it->path().string());
      }
    }
  }
  // Holds true for a window day's index note and for anything under a window day's directory.
  // Catalog nodes are limited to this window, so nodes of other days are never reported as
  // deleted.
  auto in_window = [&](const std::string& path) {
    if (window_indexes.count(path)) return true;
    for (const auto& day : dates) {
      if (path.rfind(daily + "/" + day + "/", 0) == 0) return true;
    }
    return false;
  };
  std::map<std::string, double> indexed;
  for (const auto& node : catalog->get_nodes()) {
    // Interest files end in .yaml and so never enter found; without this exclusion their catalog
    // nodes would be treated as deleted.
    if (in_window(node.path) && !interests.count(node.path)) indexed[node.path] = node.mtime;
  }
  std::vector<std::pair<double, std::string>> changed_by_time;
  json unchanged = json::array();
  for (const auto& [path, mtime] : found) {
    const auto known = indexed.find(path);
    // A path counts as changed when the catalog lacks it or holds any other mtime, newer or older,
    // compared as exact doubles.
    if (known == indexed.end() || known->second != mtime) {
      changed_by_time.emplace_back(mtime, path);
    } else {
      unchanged.push_back(path);
    }
  }
  std::vector<std::string> deleted;
  for (const auto& [path, mtime] : indexed) {
    if (!found.count(path)) deleted.push_back(path);
  }
  // Catalog entries whose files are gone are removed here, before any model call, so this holds
  // even if the extraction later fails.
  if (!deleted.empty()) catalog->remove(deleted);
  // Oldest first: files the material budget leaves out are newer than those taken, so once the
  // taken ones are checkpointed the left-out ones are the oldest changes and come first next time.
  std::sort(changed_by_time.begin(), changed_by_time.end());
  json changed = json::array();
  for (const auto& entry : changed_by_time) changed.push_back(entry.second);
  json existing = json::object();
  for (const auto& [path, mtime] : found) existing[path] = mtime;
  json indexed_json = json::object();
  for (const auto& [path, mtime] : indexed) indexed_json[path] = mtime;
  state["existing"] = existing;
  state["indexed"] = indexed_json;
  state["files_scanned"] = found.size();
  state["changed_paths"] = changed;
  state["unchanged_paths"] = unchanged;
  state["deleted_paths"] = deleted;
  state["files_changed"] = changed.size();
  state["files_unchanged"] = unchanged.size();
  state["files_deleted"] = deleted.size();

  // With nothing changed, the state is still stored so its counts are kept, and no model is
  // called.
  if (changed.empty()) {
    store_dream_state(ctx, state);
    ctx.response.set_answer("No changed dream input for " + common::join(dates, ", "));
    return;
  }
  // Changes no model has seen are held back from the checkpoint, so the next dream offers them again.
  auto hold_back = [&](const json& paths) {
    // Merging through a set joins the earlier failed_paths with the new ones, drops duplicates and
    // sorts the result.
    std::set<std::string> failed;
    for (const auto& path : state["failed_paths"]) failed.insert(path.get<std::string>());
    for (const auto& path : paths) failed.insert(path.get<std::string>());
    state["failed_paths"] = failed;
  };
  BaseAgentWrapper* agent = dream_agent(*this);
  // Without an agent, every changed path is held back, not only the ones that would fit the
  // budget.
  if (!agent) {
    state["errors"].push_back("no llm configured; dream extract requires an LLM");
    hold_back(changed);
    store_dream_state(ctx, state);
    ctx.response.fail("no llm configured; dream extract requires an LLM");
    return;
  }

  // At most half the model's context (three characters per token) of material per dream.
  long long context_tokens = context_size_;
  // Precedence: the step's context_size, then the as_llm adapter's chat context size, then the
  // default.
  if (context_tokens <= 0) {
    if (auto* llm = component<BaseAsLLM>("as_llm", false)) context_tokens = llm->chat_settings().context_size;
  }
  if (context_tokens <= 0) context_tokens = kDefaultContextTokens;
  const auto budget = static_cast<std::size_t>(context_tokens) * 3 / 2;
  std::string blob;
  std::size_t blob_chars = 0;
  json included = json::array();
  json deferred = json::array();
  // Files are taken oldest first, each counted in code points plus one for its newline separator.
  // The first file is always taken even if it alone exceeds the budget, and a later smaller file
  // may still fit after a larger one is deferred. Example with budget 100 and blocks of 60, 50 and
  // 30: 60 is taken; 50 + 1 = 51 would reach 111, so it is deferred; 30 + 1 = 31 reaches 91 and is
  // taken.
  for (const auto& path : changed) {
    const std::string block = material_block(workspace, path.get<std::string>());
    const std::size_t chars = common::utf8_length(block) + (blob.empty() ? 0 : 1);
    if (!included.empty() && blob_chars + chars > budget) {
      deferred.push_back(path);
      continue;
    }
    blob += (blob.empty() ? "" : "\n") + block;
    blob_chars += chars;
    included.push_back(path);
  }
  // Deferred paths are only recorded here, not added to failed_paths.
  state["deferred_paths"] = deferred;

  std::string reply;
  // A failure while formatting the prompts or while asking the agent holds back only the included
  // paths.
  try {
    const std::string system = prompt_format(
        "extract_system_prompt",
        {{"workspace_dir", workspace.string()}, {"buckets", common::join(kBuckets, ", ")}, {"max_units", max_units}});
    const std::string user =
        prompt_format("extract_user_message",
                      {{"date", date},
                       {"dates_json", pretty_json(dates)},
                       {"hint", state["hint"].get<std::string>().empty() ? "(none)" : state["hint"].get<std::string>()},
                       {"max_units", max_units},
                       {"changed_paths_json", pretty_json(included)},
                       {"material_blob", blob}});
    reply = ask_agent(*agent, ctx, system, user, {"read"});
  } catch (const std::exception& e) {
    state["errors"].push_back("dream extract failed: " + exception_text(e));
    hold_back(included);
    store_dream_state(ctx, state);
    ctx.response.fail("dream extract failed: " + exception_text(e));
    return;
  }
  // A reply with nothing parseable gives an empty object, and so no units and no topics.
  const json parsed = parse_structured_reply(reply);
  std::set<std::string> allowed;
  for (const auto& path : included) allowed.insert(path.get<std::string>());
  json units = json::array();
  // The list may come under "units" or "memory_units".
  json raw_units = parsed.contains("units") ? parsed["units"] : parsed.value("memory_units", json::array());
  if (raw_units.is_array()) {
    for (const auto& item : raw_units) {
      // The cap counts only accepted units, so rejected items do not use up max_units.
      if (static_cast<long long>(units.size()) >= max_units) break;
      if (!item.is_object()) continue;
      const std::string name = trimmed_text_field(item, "name");
      const std::string summary = trimmed_text_field(item, "summary");
      const json paths = allowed_paths(item, allowed);
      // A unit is dropped unless its name and summary are non-blank and at least one of its paths
      // was sent in this request, which also rules out deferred paths.
      if (name.empty() || summary.empty() || paths.empty()) continue;
      std::string bucket = trimmed_text_field(item, "bucket");
      if (std::find(kBuckets.begin(), kBuckets.end(), bucket) == kBuckets.end()) {
        logger().warning("unit {} emitted bucket {}; routing to wiki", quote_value(name), quote_value(bucket));
        bucket = "wiki";
      }
      units.push_back({{"name", name}, {"bucket", bucket}, {"summary", summary}, {"paths", paths}});
    }
  }
  json topics = json::array();
  // Topics are not capped by max_units, and their evidence may be empty.
  if (parsed.contains("topics") && parsed["topics"].is_array()) {
    for (const auto& item : parsed["topics"]) {
      if (!item.is_object()) continue;
      const std::string title = trimmed_text_field(item, "title");
      const std::string reason = trimmed_text_field(item, "reason");
      const json paths = allowed_paths(item, allowed);
      if (title.empty() || reason.empty() || paths.empty()) continue;
      topics.push_back({{"title", title},
                        {"reason", reason},
                        {"evidence", trimmed_text_field(item, "evidence")},
                        {"keywords", clean_keywords(item)},
                        {"paths", paths}});
    }
  }
  state["units"] = units;
  state["topics"] = topics;
  state["extract_summary"] = reply;
  store_dream_state(ctx, state);
  // The changed count includes the deferred files.
  ctx.response.set_answer("Extracted " + std::to_string(units.size()) + " unit(s), " + std::to_string(topics.size()) +
                          " topic(s) from " + std::to_string(changed.size()) + " changed file(s) across " +
                          std::to_string(dates.size()) + " day(s)");
}

// Reads no settings of its own; the integrate_* templates come from the same prompt file.
DreamIntegrateStep::DreamIntegrateStep(const ComponentConfig& config, ApplicationContext* app_context)
    : BaseStep(config, app_context, "DreamIntegrateStep") {
  load_prompt_files({"dream_steps.yaml"});
}

void DreamIntegrateStep::execute() {
  RuntimeContext& ctx = context();
  json state = load_dream_state(ctx);
  // Copied out of state, because state is changed inside the loop.
  const json units = state["units"];
  if (units.empty()) {
    store_dream_state(ctx, state);
    ctx.response.set_answer("No dream units to integrate");
    return;
  }
  // Starts from the paths already held back, so extraction failures stay in the stored set.
  std::set<std::string> failed_paths;
  for (const auto& path : state["failed_paths"]) failed_paths.insert(path.get<std::string>());
  // Records the unit with the defaults "" and "wiki" and adds each of its paths to failed_paths.
  auto fail_unit = [&](const json& unit, const std::string& error) {
    state["failed_units"].push_back({{"unit", unit.value("name", "")},
                                     {"bucket", unit.value("bucket", "wiki")},
                                     {"paths", unit.value("paths", json::array())},
                                     {"error", error}});
    for (const auto& path : unit.value("paths", json::array())) failed_paths.insert(path.get<std::string>());
  };
  BaseAgentWrapper* agent = dream_agent(*this);
  if (!agent) {
    const std::string error = "no llm configured; dream integrate requires an LLM";
    state["errors"].push_back(error);
    for (const auto& unit : units) fail_unit(unit, error);
    state["failed_paths"] = failed_paths;
    store_dream_state(ctx, state);
    ctx.response.fail(error);
    return;
  }
  const fs::path workspace = workspace_path();
  const std::string digest = dream_setting_dir(*this, "digest_dir");
  // Every bucket directory is created under the digest directory before any unit is integrated.
  for (const auto& bucket : kBuckets) fs::create_directories(workspace / digest / bucket);
  const std::string hint = state["hint"].get<std::string>().empty() ? "(none)" : state["hint"].get<std::string>();
  std::size_t integrated = 0;
  for (const auto& unit : units) {
    std::string bucket = unit.value("bucket", "wiki");
    // The bucket is checked again, because the stored state may carry any value.
    if (std::find(kBuckets.begin(), kBuckets.end(), bucket) == kBuckets.end()) bucket = "wiki";
    std::vector<std::string> paths;
    for (const auto& path : unit.value("paths", json::array())) paths.push_back(path.get<std::string>());
    // Any exception while handling one unit fails only that unit, and the loop goes on with the
    // next.
    try {
      const std::string system =
          prompt_format("integrate_system_prompt_" + bucket,
                        {{"workspace_dir", workspace.string()}, {"digest_dir", digest}, {"bucket", bucket}});
      const std::string user =
          prompt_format("integrate_user_message", {{"hint", hint},
                                                   {"unit_name", unit.value("name", "")},
                                                   {"unit_bucket", bucket},
                                                   {"unit_summary", unit.value("summary", "")},
                                                   {"unit_paths_json", pretty_json(paths)},
                                                   {"material_blob", material_blob(workspace, paths)}});
      const json outcome = parse_structured_reply(ask_agent(*agent, ctx, system, user, kIntegrateTools));
      // Upper-casing lets "create" count as CREATE; only the four actions below are accepted.
      const std::string action = common::to_upper_ascii(trimmed_text_field(outcome, "action"));
      const std::string target = trimmed_text_field(outcome, "target_path");
      if (action != "CREATE" && action != "CORROBORATE" && action != "REFINE" && action != "CORRECT") {
        throw std::runtime_error("integration reply has no valid action: " + quote_value(action));
      }
      if (target.empty()) throw std::runtime_error("integration reply has no target_path");
      state["integrate_results"].push_back({{"unit", unit.value("name", "")},
                                            {"bucket", bucket},
                                            {"paths", paths},
                                            {"action", action},
                                            {"target_path", target},
                                            {"note", trimmed_text_field(outcome, "note")}});
      // CREATE goes to nodes_created, while CORROBORATE, REFINE and CORRECT go to nodes_updated.
      state[action == "CREATE" ? "nodes_created" : "nodes_updated"].push_back(target);
      ++integrated;
    } catch (const std::exception& e) {
      fail_unit(unit, exception_text(e));
    }
  }
  state["failed_paths"] = failed_paths;  // a set: sorted, no duplicates
  store_dream_state(ctx, state);
  const std::size_t failed = state["failed_units"].size();
  const std::string answer =
      "Integrated " + std::to_string(integrated) + " unit(s); failed " + std::to_string(failed) + " unit(s)";
  // The step reports failure when any unit is listed in failed_units, while the integrated units
  // stay recorded in state.
  if (failed > 0) {
    ctx.response.fail(answer);
  } else {
    ctx.response.set_answer(answer);
  }
}

}  // namespace mnemo
