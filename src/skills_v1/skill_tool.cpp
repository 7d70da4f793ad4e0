/*
 * Loads skill instructions into a conversation, exposes the skill service to the agent loop, and
 * assembles the agent's tool set. SkillV1Tool::execute builds a fresh SkillV1Service per call,
 * loads the referenced skill as visible in the session, and records its revision while clearing
 * any revocation, both under the mutex. It appends a load_skill trace event when a session is
 * known and returns the formatted instructions with metadata. The agent reads and replaces that
 * loaded/revoked state through the tracker methods. SkillServiceAdapter keeps the index text built
 * by available_skills so that a following skills_summary for the same workspace and revisions can
 * reuse it.
 */
#include "src/skills_v1/skill_tool.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "src/agent/bound_tools.hpp"
#include "src/skills_v1/file_guards.hpp"
#include "src/skills_v1/manage/manage_tool.hpp"
#include "src/tools/deferred/bridge_tools.hpp"
#include "src/tools/registry.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

// Executable, skill name, args format and placeholder lines appear only when "executable" is a
// string; a non-string args_format is written as empty text.
std::string runtime_section(const ojson& runtime) {
  std::string text = "\n\n## Builtin Runtime\n- status: " + runtime.value("status", "");
  if (runtime.contains("executable") && runtime["executable"].is_string()) {
    text += "\n- executable: " + runtime["executable"].get<std::string>();
    text += "\n- skill name: " + runtime.value("skill_name", "");
    text += "\n- args format: " + (runtime["args_format"].is_string() ? runtime["args_format"].get<std::string>() : "");
    text += "\n- placeholder rule: Replace `<COMMAND_PATH>` or `<BINARY_PATH>` in SKILL.md with the executable above.";
  }
  if (runtime.contains("message") && runtime["message"].is_string()) {
    text += "\n- message: " + runtime["message"].get<std::string>();
  }
  return text;
}

// The order is fixed: header and root, optional args, runtime section, the note that nothing is
// executed, and finally the SKILL.md text verbatim.
std::string content_text(const LoadedSkill& skill, const std::optional<std::string>& args) {
  std::string text = "# Skill Loaded: " + skill.name + "\n\nSkill root: " + skill.skill_root.string();
  if (args) text += "\n\n## Invocation Args\n" + *args;
  if (skill.builtin_runtime) text += runtime_section(*skill.builtin_runtime);
  text +=
      "\n\nUse these instructions to guide the next steps. The skill tool only loads instructions; it does not "
      "execute commands, read references, or run scripts.\n\n## SKILL.md\n";
  return text + skill.content;
}

}  // namespace

SkillV1Tool::SkillV1Tool(const std::optional<fs::path>& workspace, std::optional<std::string> session_id,
                         std::optional<std::string> run_id, SkillServiceSettings settings)
    : settings_(std::move(settings)), session_id_(std::move(session_id)), run_id_(std::move(run_id)) {
  // A given workspace is made absolute and resolved, and it replaces any workspace in the passed
  // settings; without one, the settings keep theirs.
  if (workspace) settings_.workspace_path = resolved_path(*workspace);
}

std::string SkillV1Tool::description() const {
  return "Load an installed skill's SKILL.md instructions into the current conversation. This tool does not execute "
         "commands, read references, manage skills, or control connectors.";
}

nlohmann::json SkillV1Tool::parameters() const {
  return {
      {"type", "object"},
      {"properties",
       {{"skill", {{"type", "string"}, {"description", "Skill name, optionally namespace-qualified."}}},
        {"args",
         {{"type", "string"},
          {"description", "Optional text arguments for the skill. These are injected into context, not executed."}}}}},
      {"required", {"skill"}},
      {"additionalProperties", false}};
}

ToolResult SkillV1Tool::execute(const nlohmann::json& arguments, const ToolCallContext& /*context*/) {
  const std::string reference = required_string_argument(arguments, "skill");
  const std::optional<std::string> args = string_argument(arguments, "args");
  const SkillV1Service service(settings_);
  // Throws SkillError when the reference is not visible or is ambiguous, before any state is
  // touched, so a failed load records nothing and writes no trace.
  const LoadedSkill skill = service.load_agent_skill(reference, session_id_);
  // Without a reference from the loader, the key is "source:name"; for example, source "user" and
  // name "pdf" give "user:pdf", and with no source it is ":pdf".
  const std::string skill_ref = skill.skill_ref.value_or(skill.source.value_or("") + ":" + skill.name);
  const std::string revision = skill_revision(skill.content);
  {
    std::lock_guard lock(mutex_);
    loaded_[skill_ref] = revision;
    // Loading again clears a revocation left by an earlier delete, so the reference counts as
    // loaded at this revision.
    revoked_.erase(skill_ref);
  }
  const std::string skill_path = (skill.skill_root / SKILL_FILE_NAME).string();
  // Traces are written only for a session; the trace path rejects an unsafe session id by
  // throwing, after the state above is already updated.
  if (session_id_) {
    append_skill_trace_event(*session_id_, {{"kind", "load_skill"},
                                            {"run_id", run_id_ ? nlohmann::json(*run_id_) : nlohmann::json(nullptr)},
                                            {"skill_name", skill.name},
                                            {"skill_path", skill_path},
                                            {"skill_root", skill.skill_root.string()},
                                            {"required_providers", skill.required_providers},
                                            {"args", args ? nlohmann::json(*args) : nlohmann::json(nullptr)}});
  }
  ojson metadata = skill.to_json();
  metadata["args"] = args ? ojson(*args) : ojson(nullptr);
  metadata["skill_path"] = skill_path;
  metadata["skill_ref"] = skill_ref;
  metadata["content_revision"] = revision;
  metadata["tool_kind"] = "skill_load";
  ToolResult result(content_text(skill, args));
  result.full_content = result.content;
  result.metadata = std::make_shared<const ojson>(std::move(metadata));
  return result;
}

// Every action drops the loaded entry. Only "delete" and "create" change revocations; any other
// action leaves revoked_ as it was. Returns true only when an entry existed.
bool SkillV1Tool::invalidate_loaded_skill(const std::string& skill_ref, const std::string& action) {
  std::lock_guard lock(mutex_);
  const bool was_loaded = loaded_.erase(skill_ref) > 0;
  if (action == "delete") revoked_.insert(skill_ref);
  if (action == "create") revoked_.erase(skill_ref);
  return was_loaded;
}

std::map<std::string, std::string> SkillV1Tool::loaded_skill_revisions() const {
  std::lock_guard lock(mutex_);
  return loaded_;
}

std::set<std::string> SkillV1Tool::revoked_skill_refs() const {
  std::lock_guard lock(mutex_);
  return revoked_;
}

// Both sets are replaced wholesale, not merged, so the caller passes the complete state.
void SkillV1Tool::replace_loaded_skill_state(const std::map<std::string, std::string>& loaded,
                                             const std::set<std::string>& revoked) {
  std::lock_guard lock(mutex_);
  loaded_ = loaded;
  revoked_ = revoked;
}

SkillServiceSettings SkillServiceAdapter::settings_for(const std::optional<std::string>& workspace) const {
  SkillServiceSettings settings = base_;
  // The workspace string is used as given; unlike the tool's constructor, it is not resolved here.
  if (workspace) settings.workspace_path = fs::path(*workspace);
  return settings;
}

AvailableSkillsSnapshot SkillServiceAdapter::available_skills(const std::optional<std::string>& session_id,
                                                              const std::optional<std::string>& workspace) {
  const SkillV1Service service(settings_for(workspace));
  // Names keep the service's order; the revision map is both returned and kept as the cache key.
  auto [items, revisions] = service.list_available_skills_snapshot(session_id);
  AvailableSkillsSnapshot snapshot;
  for (const AvailableSkillItem& item : items) snapshot.names.push_back(item.name);
  snapshot.revisions = revisions;
  // The cache is written only after the scan, under the lock, so a concurrent summary sees either
  // the old entry or the new one.
  std::lock_guard lock(mutex_);
  cached_workspace_ = workspace;
  cached_revisions_ = std::move(revisions);
  cached_index_ = SkillV1Service::build_available_skills_summary_from_items(items);
  return snapshot;
}

std::string SkillServiceAdapter::skills_summary(const std::optional<std::string>& session_id,
                                                const std::optional<std::string>& workspace,
                                                const AvailableSkillsSnapshot& snapshot) {
  const SkillV1Service service(settings_for(workspace));
  std::optional<std::string> index;
  {
    std::lock_guard lock(mutex_);
    // The cached index is reused only when the workspace and the whole revision map match the
    // snapshot; a change to any SKILL.md text changes its revision and forces a rebuild.
    if (cached_index_ && cached_workspace_ == workspace && cached_revisions_ == snapshot.revisions)
      index = cached_index_;
  }
  if (!index) index = service.build_available_skills_summary(session_id);
  // Without a session the plain index is returned; with one, the provider status text is joined to
  // it.
  return session_id ? service.build_agent_context_summary(*session_id, *index) : *index;
}

void SkillServiceAdapter::append_trace(const std::string& session_id, const nlohmann::json& event) {
  append_skill_trace_event(session_id, event);
}

namespace {

// `with_agent` is false for a sub-agent's set: sub-agents do not start sub-agents of their own.
ToolSet build_agent_tools(const std::optional<fs::path>& cwd, const std::optional<std::string>& session_id,
                          const std::optional<std::string>& run_id,
                          const std::shared_ptr<DeferredToolRegistry>& registry, bool with_agent) {
  ToolSetPorts ports = skill_guarded_ports(cwd);
  ports.bound.report_files = [] { return std::make_shared<ReportFilesTool>(); };
  ports.bound.recall_operation_source = [] { return std::make_shared<RecallOperationSourceTool>(); };
  if (with_agent) {
    // The lambda captures by value, so each sub-agent set is built later over the same cwd, ids
    // and registry, with with_agent false, which limits nesting to one level.
    ports.bound.agent = [=] {
      return std::make_shared<AgentTool>([=] { return build_agent_tools(cwd, session_id, run_id, registry, false); });
    };
  }
  ToolSet tools = make_tools(cwd, session_id, run_id, registry, ports);
  // `skill` goes before the first deferred tool found; when there is none, find_if yields end and
  // `skill` is appended last.
  const auto deferred = std::find_if(tools.begin(), tools.end(), [](const ToolPtr& tool) {
    return tool && (tool->name() == "tool_search" || tool->name() == "defer_execute_tool");
  });
  tools.insert(deferred, std::make_shared<SkillV1Tool>(cwd, session_id, run_id));
  return tools;
}

}  // namespace

ToolSet make_agent_tools(const std::optional<fs::path>& cwd, const std::optional<std::string>& session_id,
                         const std::optional<std::string>& run_id, std::shared_ptr<DeferredToolRegistry> registry) {
  // A null registry gets a new one here, so the manage tool and every sub-agent set share the same
  // registry.
  if (!registry) registry = make_deferred_registry();
  // Registered once per registry (with the repair of interrupted changes); sub-agents' sets share it.
  register_skill_manage_tool(registry, cwd, session_id, run_id, std::nullopt);
  return build_agent_tools(cwd, session_id, run_id, registry, true);
}

}  // namespace corvane
