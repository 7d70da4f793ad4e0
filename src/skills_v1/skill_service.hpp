#pragma once
// The one entry point through which the agent, the tools and the routes reach skills: the skills
// visible in a session, their index text and revision map, loading by reference, mounted
// connector skills, connector tool calls, the built-in runner info and the per-session trace.
#include <cstddef>
#include <filesystem>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "src/skills_v1/skill_packages.hpp"
#include "src/skills_v1/source_roots.hpp"

namespace corvane {

// Every field is optional; the program sets only the workspace.
struct SkillServiceSettings {
  std::optional<std::filesystem::path> workspace_path;
  std::optional<SkillSourceRoots> source_roots;
  std::optional<std::filesystem::path> provider_auth_state_path;
  std::optional<std::filesystem::path> provider_state_path;  // older name of the same file
  std::optional<std::filesystem::path> provider_auth_session_path;
  std::optional<std::filesystem::path> session_connector_root;
  std::optional<std::filesystem::path> builtin_runtime_root;
};

// One skill as the index text and the agent see it.
struct AvailableSkillItem {
  std::string name;
  std::string description;
  std::string source;
  std::optional<std::string> provider;
};

// Skill reference -> "sha256:<hex>" of its SKILL.md text.
using SkillRevisionMap = std::map<std::string, std::string>;

class SkillV1Service {
 public:
  // Runs bootstrap and reads the provider auth states into the registry. Cheap; build one per use.
  explicit SkillV1Service(SkillServiceSettings settings = {});

  SkillSourceRoots source_roots() const;
  std::filesystem::path builtin_runtime_root() const;

  // `explicit_states`, when given, replaces the computed effective states.
  std::vector<ProviderState> effective_provider_states(
      const std::optional<std::string>& session_id,
      const std::optional<std::vector<ProviderState>>& explicit_states = {}) const;
  ProviderState get_effective_provider_state(const std::string& provider_id,
                                             const std::optional<std::string>& session_id) const;

  std::vector<SkillSummary> list_skill_summaries(const std::optional<std::vector<ProviderState>>& explicit_states = {},
                                                 const std::optional<std::string>& session_id = {}) const;
  std::vector<SkillSummary> list_agent_skill_summaries(const std::optional<std::string>& session_id = {}) const;
  std::vector<AvailableSkillItem> list_available_skills(const std::optional<std::string>& session_id = {}) const;
  std::pair<std::vector<AvailableSkillItem>, SkillRevisionMap> list_available_skills_snapshot(
      const std::optional<std::string>& session_id = {}) const;

  std::string build_available_skills_summary(const std::optional<std::string>& session_id = {}) const;
  static std::string build_available_skills_summary_from_items(const std::vector<AvailableSkillItem>& items);
  std::string build_provider_status_summary(const std::string& session_id) const;
  std::string build_agent_context_summary(const std::string& session_id) const;
  // The status text joined with an index text the caller already built.
  std::string build_agent_context_summary(const std::string& session_id, const std::string& index_text) const;
  std::string build_session_connector_skill_mount_summary(const std::string& session_id) const;

  std::vector<SkillSummary> match_skills(std::string_view query,
                                         const std::optional<std::vector<ProviderState>>& explicit_states = {},
                                         std::size_t top_k = 5,
                                         const std::optional<std::string>& session_id = {}) const;
  std::vector<SkillSummary> match_agent_skills(std::string_view query, std::size_t top_k = 5,
                                               const std::optional<std::string>& session_id = {}) const;

  LoadedSkill load_skill(const std::filesystem::path& skill_file) const;
  // Throws SkillError with "Skill '<reference>' is not visible in the current session." or
  // "Skill '<reference>' is ambiguous; use source:namespace:name.".
  LoadedSkill load_agent_skill(const std::string& reference, const std::optional<std::string>& session_id = {}) const;
  SkillResource load_skill_resource(const std::filesystem::path& skill_root, const std::string& relative_path) const;

  // The connector skill items mounted in the session, sorted by name (a JSON array).
  nlohmann::ordered_json list_session_connector_skills(const std::string& session_id) const;

  // A connector tool call through the router.
  nlohmann::json call_tool(const std::string& tool_name, const nlohmann::json& payload) const;

 private:
  std::filesystem::path auth_state_path() const;
  std::filesystem::path connector_state_path(const std::string& session_id) const;
  void sync_auth_states() const;
  LoadedSkill finish_load(LoadedSkill skill, const std::string& source, const std::filesystem::path& source_root) const;

  SkillServiceSettings settings_;
};

// The directory searched for the built-in runner.
std::filesystem::path default_builtin_runtime_root();
// The runner's absolute path in `root` (the default directory when none), or none.
std::optional<std::filesystem::path> find_builtin_runtime(const std::optional<std::filesystem::path>& root = {});
// {required, status, skill_name, executable, args_format, message}.
nlohmann::ordered_json build_builtin_runtime_info(bool required, const std::string& skill_name,
                                                  const std::optional<std::filesystem::path>& root = {});

// ~/.corvane/sessions/<id>/skill_trace.jsonl; throws InvalidSessionId for an unsafe id.
std::filesystem::path skill_trace_path(const std::string& session_id);
// Fills id, timestamp and session_id when absent, appends one line, and returns the event.
nlohmann::json append_skill_trace_event(const std::string& session_id, const nlohmann::json& event);
// The events in file order; a torn last line is skipped, any other malformed line throws.
std::vector<nlohmann::json> load_skill_trace(const std::string& session_id);

// "sha256:<hex>" of a SKILL.md text.
std::string skill_revision(std::string_view text);

}  // namespace corvane
