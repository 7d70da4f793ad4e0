// The agent's view of skills: the available-skills summary, loaded-skill reconciliation, and the
// notices that tell the model which earlier skill instructions no longer hold.
#include <nlohmann/json.hpp>
#include <set>

#include "src/agent/agent.hpp"
#include "common/utf8.hpp"
#include "src/logging.hpp"

namespace corvane {
namespace {

// This logger uses the same "agent" name as the one in agent.cpp.
const common::Logger& log() {
  static const common::Logger logger = get_logger("agent");
  return logger;
}

struct SkillMutation {
  std::string ref;
  std::string action;
};

// Only an object passes, and it needs catalog_changed set to true, string skill_ref and action
// fields, and one of the three known actions. For example, action "rename" is rejected.
bool is_mutation(const nlohmann::ordered_json& item) {
  if (!item.is_object()) return false;
  const auto changed = item.find("catalog_changed");
  const auto ref = item.find("skill_ref");
  const auto action = item.find("action");
  if (changed == item.end() || !changed->is_boolean() || !changed->get<bool>()) return false;
  if (ref == item.end() || !ref->is_string() || action == item.end() || !action->is_string()) return false;
  const std::string a = action->get<std::string>();
  return a == "create" || a == "delete" || a == "modify";
}

// The metadata object itself and each object of its `skill_mutations` list that is a mutation.
std::vector<SkillMutation> gather_mutations(const nlohmann::ordered_json& metadata) {
  std::vector<SkillMutation> mutations;
  const auto add = [&](const nlohmann::ordered_json& item) {
    if (is_mutation(item)) mutations.push_back({item["skill_ref"].get<std::string>(), item["action"].get<std::string>()});
  };
  // The top-level object is checked first, so its mutation comes before the ones from the list.
  add(metadata);
  if (metadata.contains("skill_mutations") && metadata["skill_mutations"].is_array()) {
    for (const auto& item : metadata["skill_mutations"]) add(item);
  }
  return mutations;
}

bool is_skill_load(const nlohmann::ordered_json& metadata) {
  return metadata.value("tool_kind", "") == "skill_load" && metadata.contains("skill_ref") &&
         metadata["skill_ref"].is_string();
}

// A null revision becomes "", and other non-strings are dumped. For example, the number 3 becomes
// "3", which matches a current revision only if that revision is also "3".
std::string revision_text(const nlohmann::ordered_json& value) {
  return value.is_string() ? value.get<std::string>() : value.is_null() ? std::string() : value.dump();
}

}  // namespace

// The first tool named "skill" decides the result. If that tool is not a SkillLoadTracker, the
// result is null.
SkillLoadTracker* Agent::skill_tracker() const {
  for (const auto& tool : options_.tools) {
    if (tool->name() == "skill") return dynamic_cast<SkillLoadTracker*>(tool.get());
  }
  return nullptr;
}

// An existing notice is replaced in place and keeps its position, so an update does not make it
// newer for trimming.
void Agent::set_notice(const std::string& ref, std::string text) {
  for (auto& [key, line] : notices_) {
    if (key == ref) {
      line = std::move(text);
      return;
    }
  }
  notices_.emplace_back(ref, std::move(text));
}

bool Agent::remove_notice(const std::string& ref) {
  const auto before = notices_.size();
  std::erase_if(notices_, [&](const auto& entry) { return entry.first == ref; });
  return notices_.size() != before;
}

// Keeps the newest MAX_SKILL_NOTICES entries. With 103 notices, the first 3 are dropped.
void Agent::trim_notices() {
  if (notices_.size() > MAX_SKILL_NOTICES) notices_.erase(notices_.begin(), notices_.end() - MAX_SKILL_NOTICES);
}

// A fresh load supersedes any notice for that skill, so the prompt is rebuilt only if a notice was
// removed.
void Agent::handle_metadata(const nlohmann::ordered_json* metadata) {
  if (!metadata || !metadata->is_object()) return;
  if (is_skill_load(*metadata)) {
    if (remove_notice((*metadata)["skill_ref"].get<std::string>())) rebuild_system_prompt();
    return;
  }
  const auto mutations = gather_mutations(*metadata);
  const bool flagged = metadata->value("catalog_changed", false);
  // A bare catalog_changed flag with no valid mutation still rebuilds the prompt and forces a
  // refresh.
  if (mutations.empty() && !flagged) return;
  SkillLoadTracker* tracker = skill_tracker();
  for (const auto& mutation : mutations) {
    if (tracker) tracker->invalidate(mutation.ref, mutation.action);
    if (mutation.action == "modify") {
      set_notice(mutation.ref, "- " + mutation.ref +
                                   " was modified. Ignore previously loaded instructions for this skill and call "
                                   "`skill` again before using it.");
    } else if (mutation.action == "delete") {
      set_notice(mutation.ref, "- " + mutation.ref +
                                   " was deleted. Its previously loaded instructions are revoked and must not be "
                                   "followed.");
    } else {
      // "create" clears any earlier notice for the reference.
      remove_notice(mutation.ref);
    }
  }
  trim_notices();
  rebuild_system_prompt();
  refresh_available_skills(true);
}

// Replays the whole event log. The last load of each reference sets its loaded revision, and the
// last mutation sets its action.
bool Agent::reconcile_skill_state(const std::map<std::string, std::string>& current) {
  std::map<std::string, std::string> loaded;
  std::map<std::string, std::string> last_action;
  for (const auto& event : context_.event_log()) {
    if (!event.contains("metadata") || !event["metadata"].is_object()) continue;
    const auto& metadata = event["metadata"];
    if (is_skill_load(metadata)) {
      loaded[metadata["skill_ref"].get<std::string>()] =
          revision_text(metadata.contains("content_revision") ? metadata["content_revision"] : nullptr);
    }
    for (const auto& mutation : gather_mutations(metadata)) last_action[mutation.ref] = mutation.action;
  }
  const auto old_notices = notices_;
  std::map<std::string, std::string> still_loaded;
  std::set<std::string> revoked;
  for (const auto& [ref, revision] : loaded) {
    const auto now = current.find(ref);
    // A skill whose current revision equals its loaded revision stays loaded with no notice.
    if (now != current.end() && now->second == revision) {
      still_loaded[ref] = revision;
      continue;
    }
    revoked.insert(ref);
    const auto action = last_action.find(ref);
    const std::string act = action == last_action.end() ? "" : action->second;
    if (now == current.end()) {
      const std::string verb = act == "delete" ? "was deleted" : "is no longer available or effective";
      set_notice(ref, "- " + ref + " " + verb + ". Its previously loaded instructions are revoked and must not be followed.");
    } else {
      const std::string verb = act == "modify" ? "was modified after it was loaded" : "changed after it was loaded";
      set_notice(ref, "- " + ref + " " + verb + ". Ignore its previous instructions and call `skill` again before using it.");
    }
  }
  trim_notices();
  // The result counts as changed if the notices differ or if the current revisions differ from the
  // last stored skill states. The tracker is synced on every call either way.
  const bool changed = notices_ != old_notices || current != skill_states_;
  if (SkillLoadTracker* tracker = skill_tracker()) tracker->sync_loaded(still_loaded, revoked);
  return changed;
}

// Without a skills service nothing happens. Without a session id, it runs only when forced.
void Agent::refresh_available_skills(bool force) {
  if (!options_.skills || (!options_.session_id && !force)) return;
  try {
    const AvailableSkillsSnapshot snapshot = options_.skills->available_skills(options_.session_id, options_.workspace);
    const std::string summary = options_.skills->skills_summary(options_.session_id, options_.workspace, snapshot);
    const bool state_changed = reconcile_skill_state(snapshot.revisions);
    // When nothing changed and the call is not forced, the prompt is not rebuilt and no trace is
    // written.
    if (skills_summary_ == summary && !force && !state_changed) return;
    skills_summary_ = summary;
    skill_states_ = snapshot.revisions;
    rebuild_system_prompt();
    if (options_.session_id) {
      nlohmann::json event = {{"kind", "available_skills_refreshed"},
                              {"skill_count", snapshot.names.size()},
                              {"skill_names", snapshot.names},
                              {"available_skills_present", !summary.empty()},
                              {"available_skills_char_count", common::utf8_length(summary)}};
      options_.skills->append_trace(*options_.session_id, event);
    }
  } catch (const std::exception& e) {
    // A failure from the service comes before any state changes here, so the summary and the
    // stored states stay as they were.
    log().warning("available skills refresh failed — error={}", e.what());
  }
}

}  // namespace corvane
