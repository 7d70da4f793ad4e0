/*
 * Answers the session-facing skill questions: which providers are usable, which skills are
 * visible, what the agent's context text says, which skill a reference names, and how a connector
 * tool call is routed. Nearly every query starts from effective_provider_states, which re-reads
 * the auth-state file into the registry and merges it with the session's connectors file. Skill
 * lists then come from scanning the source roots and building summaries against those states. The
 * settings given at construction choose the roots and state paths, and the registries are
 * bootstrapped before the first auth sync.
 */
#include "src/skills_v1/skill_service.hpp"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>

#include "common/env.hpp"
#include "common/files.hpp"
#include "common/hash.hpp"
#include "common/strings.hpp"
#include "src/session.hpp"
#include "src/skills_v1/connector_registry.hpp"
#include "src/skills_v1/state_files.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

bool is_source_name(std::string_view text) {
  return std::find(SKILL_SOURCES_IN_PRIORITY.begin(), SKILL_SOURCES_IN_PRIORITY.end(), text) !=
         SKILL_SOURCES_IN_PRIORITY.end();
}

// Used on both sides of every name comparison, so ' My\Skill ' and 'my/skill' are treated as the
// same name.
std::string normalise_name(std::string_view text) {
  return common::replace_all(common::to_lower_ascii(common::trim(text)), "\\", "/");
}

// A parsed skill reference; empty fields were not given.
struct SkillRefQuery {
  std::string source;
  std::string ns;
  std::string name;
};

// For example, 'Foo' gives name 'foo'; 'project:foo' gives source 'project' because project is a
// source name; 'acme:foo' gives namespace 'acme'. A three-part reference is split only when its
// first part is a nested source. Anything else, including a reference with an empty piece such as
// 'a::b', falls back to the whole text as the name, colons and all.
SkillRefQuery parse_reference(const std::string& text) {
  if (text.find(':') == std::string::npos) return {"", "", normalise_name(text)};
  std::vector<std::string> pieces;
  for (const std::string& piece : common::split(text, ':')) pieces.emplace_back(common::trim(piece));
  const bool all_present =
      std::all_of(pieces.begin(), pieces.end(), [](const std::string& piece) { return !piece.empty(); });
  if (all_present && pieces.size() == 3) {
    const std::string source = common::to_lower_ascii(pieces[0]);
    if (is_nested_source(source)) return {source, common::to_lower_ascii(pieces[1]), normalise_name(pieces[2])};
  }
  if (all_present && pieces.size() == 2) {
    const std::string first = common::to_lower_ascii(pieces[0]);
    if (is_source_name(first)) return {first, "", normalise_name(pieces[1])};
    return {"", first, normalise_name(pieces[1])};
  }
  return {"", "", normalise_name(text)};
}

// An unknown source gives an empty path rather than an error.
fs::path root_of(const SkillSourceRoots& roots, const std::string& source) {
  for (const auto& [name, dir] : roots.as_items()) {
    if (name == source) return dir;
  }
  return {};
}

std::optional<std::string> first_provider(const SkillSummary& summary) {
  if (summary.required_providers.empty()) return std::nullopt;
  return summary.required_providers.front();
}

[[noreturn]] void not_visible(const std::string& reference) {
  throw SkillError("Skill '" + reference + "' is not visible in the current session.");
}

}  // namespace

std::string skill_revision(std::string_view text) {
  return "sha256:" + common::sha256_hex(text);
}

SkillV1Service::SkillV1Service(SkillServiceSettings settings) : settings_(std::move(settings)) {
  bootstrap_default_registries();
  sync_auth_states();
}

SkillSourceRoots SkillV1Service::source_roots() const {
  return settings_.source_roots ? *settings_.source_roots : default_source_roots(settings_.workspace_path);
}

fs::path SkillV1Service::builtin_runtime_root() const {
  return settings_.builtin_runtime_root ? resolved_path(*settings_.builtin_runtime_root)
                                        : default_builtin_runtime_root();
}

// The auth-state path setting takes precedence over the provider-state path; with neither set, a
// fixed file under the home directory is used.
fs::path SkillV1Service::auth_state_path() const {
  if (settings_.provider_auth_state_path) return *settings_.provider_auth_state_path;
  if (settings_.provider_state_path) return *settings_.provider_state_path;
  return common::home_dir() / ".corvane" / "providers" / "provider_auth_states.json";
}

fs::path SkillV1Service::connector_state_path(const std::string& session_id) const {
  const std::string id = validate_session_id(session_id);
  const fs::path root = settings_.session_connector_root ? *settings_.session_connector_root : sessions_root();
  return root / id / "connectors.json";
}

// A missing file leaves the registry as it is rather than clearing it. The payload is read under
// the state-file lock, which is released before the registry is updated. Entries that are not
// objects or that lack a provider_id are skipped.
void SkillV1Service::sync_auth_states() const {
  const fs::path path = auth_state_path();
  std::error_code ec;
  if (!fs::exists(path, ec)) return;
  nlohmann::json payload;
  {
    const FileLock lock = state_file_lock(path);
    payload = read_state_payload(path);
  }
  const auto it = payload.find("providers");
  if (it == payload.end() || !it->is_array()) return;
  for (const auto& entry : *it) {
    if (entry.is_object() && entry.contains("provider_id"))
      set_provider_auth_state(ProviderAuthState::from_json(entry));
  }
}

std::vector<ProviderState> SkillV1Service::effective_provider_states(
    const std::optional<std::string>& session_id,
    const std::optional<std::vector<ProviderState>>& explicit_states) const {
  // Explicit states are returned untouched, skipping both the auth sync and the connectors file.
  if (explicit_states) return *explicit_states;
  sync_auth_states();
  std::map<std::string, SessionConnectorState> connectors;
  if (session_id) {
    const fs::path path = connector_state_path(*session_id);
    const nlohmann::json payload = read_state_payload(path);
    // Connector entries without their own session_id inherit the file's session_id, falling back
    // to the requested session.
    const std::string file_id = payload.value("session_id", *session_id);
    if (payload.contains("connectors") && payload["connectors"].is_array()) {
      for (const auto& entry : payload["connectors"]) {
        if (!entry.is_object()) continue;
        SessionConnectorState state = SessionConnectorState::from_json(entry, file_id);
        // Keyed by provider id, so a later entry for the same provider replaces an earlier one.
        connectors[state.provider_id] = state;
      }
    }
  }
  std::vector<ProviderState> out;
  // Yields exactly one state per registered descriptor. A provider the auth file never mentions
  // gets the descriptor's id and name with the default 'unauthorized' state, and a provider absent
  // from the session reads as inactive.
  for (const ProviderDescriptor& descriptor : list_provider_descriptors()) {
    ProviderAuthState auth = get_provider_auth_state(descriptor.provider_id).value_or(ProviderAuthState{});
    if (auth.provider_id.empty()) {
      auth.provider_id = descriptor.provider_id;
      auth.name = descriptor.name;
    }
    const auto it = connectors.find(descriptor.provider_id);
    out.push_back(ProviderState::combine(auth, it == connectors.end() ? nullptr : &it->second));
  }
  return out;
}

ProviderState SkillV1Service::get_effective_provider_state(const std::string& provider_id,
                                                           const std::optional<std::string>& session_id) const {
  for (const ProviderState& state : effective_provider_states(session_id)) {
    if (state.provider_id == provider_id) return state;
  }
  // Reached only when no descriptor carries this id; the name then defaults to the id, and the
  // provider is always inactive.
  ProviderAuthState auth = get_provider_auth_state(provider_id).value_or(ProviderAuthState{});
  if (auth.provider_id.empty()) auth.provider_id = auth.name = provider_id;
  return ProviderState::combine(auth, nullptr);
}

std::vector<SkillSummary> SkillV1Service::list_skill_summaries(
    const std::optional<std::vector<ProviderState>>& explicit_states,
    const std::optional<std::string>& session_id) const {
  const auto states = effective_provider_states(session_id, explicit_states);
  return build_skill_summaries(scan_skill_roots(source_roots().as_items()), states);
}

std::vector<SkillSummary> SkillV1Service::list_agent_skill_summaries(
    const std::optional<std::string>& session_id) const {
  std::vector<SkillSummary> out;
  // Passing no explicit states makes the list follow the session's real provider states.
  for (SkillSummary& summary : list_skill_summaries({}, session_id)) {
    if (summary.available) out.push_back(std::move(summary));
  }
  return out;
}

std::vector<AvailableSkillItem> SkillV1Service::list_available_skills(
    const std::optional<std::string>& session_id) const {
  return list_available_skills_snapshot(session_id).first;
}

std::pair<std::vector<AvailableSkillItem>, SkillRevisionMap> SkillV1Service::list_available_skills_snapshot(
    const std::optional<std::string>& session_id) const {
  const SkillSourceRoots roots = source_roots();
  const auto states = effective_provider_states(session_id);
  std::vector<AvailableSkillItem> items;
  SkillRevisionMap revisions;
  // Summary paths are resolved already; the roots are resolved here once, not once per package.
  std::map<std::string, fs::path> resolved_roots;
  for (const auto& [source, dir] : roots.as_items()) resolved_roots.emplace(source, resolved_path(dir));
  // The revision comes from the same read as the front matter: one look at each file per snapshot.
  for (ResolvedSkill& resolved : resolve_skill_summaries(scan_skill_roots(roots.as_items()), states)) {
    SkillSummary& summary = resolved.summary;
    if (!summary.available) continue;
    const auto root = resolved_roots.find(summary.source);
    // Only available skills get a revision, keyed by skill ref, so the map and the item list cover
    // the same skills. A source missing from the roots uses an empty root path when the ref is
    // built.
    revisions[resolved_skill_ref_for(summary.source, summary.name, summary.path,
                                     root == resolved_roots.end() ? fs::path() : root->second)] =
        resolved.facts->revision;
    std::optional<std::string> provider = first_provider(summary);
    items.push_back(
        {std::move(summary.name), std::move(summary.description), std::move(summary.source), std::move(provider)});
  }
  // Sorted by source name alphabetically and then by skill name, not by source priority; the
  // stable sort keeps scan order for equal pairs.
  std::stable_sort(items.begin(), items.end(), [](const AvailableSkillItem& a, const AvailableSkillItem& b) {
    return a.source != b.source ? a.source < b.source : a.name < b.name;
  });
  return {std::move(items), std::move(revisions)};
}

std::string SkillV1Service::build_available_skills_summary(const std::optional<std::string>& session_id) const {
  return build_available_skills_summary_from_items(list_available_skills(session_id));
}

std::string SkillV1Service::build_available_skills_summary_from_items(const std::vector<AvailableSkillItem>& items) {
  // An empty index yields no text at all, so build_agent_context_summary drops the section instead
  // of printing a bare heading.
  if (items.empty()) return "";
  std::string text =
      "# Available Skills\n\nThese are indexes only, not full instructions.\n"
      "If the user request matches an available skill, call the `skill` tool with `skill: \"<name>\"` before "
      "answering or acting.\nDo not answer from this index alone.\n\n";
  for (const AvailableSkillItem& item : items) {
    text += "- " + item.name + "\n  description: " + item.description + "\n  source: " + item.source + "\n";
    if (item.provider) text += "  provider: " + *item.provider + "\n";
    text += "\n";
  }
  // Each entry ends with a blank line; trimming drops the one after the last entry.
  return std::string(common::trim_right(text));
}

std::string SkillV1Service::build_provider_status_summary(const std::string& session_id) const {
  std::vector<ProviderDescriptor> descriptors = list_provider_descriptors();
  std::sort(descriptors.begin(), descriptors.end(),
            [](const auto& a, const auto& b) { return a.provider_id < b.provider_id; });
  const auto states = effective_provider_states(session_id);
  std::vector<std::string> lines;
  for (const ProviderDescriptor& descriptor : descriptors) {
    // Internal providers are never listed, and neither are descriptors that have no matching
    // state.
    if (descriptor.category == "internal") continue;
    const auto it = std::find_if(states.begin(), states.end(),
                                 [&](const ProviderState& s) { return s.provider_id == descriptor.provider_id; });
    if (it == states.end()) continue;
    const std::string& id = descriptor.provider_id;
    // There are three outcomes. A callable provider reads 'active and available' with no host
    // action; one that is authorized or needs refresh but is not active keeps these defaults;
    // anything else is 'not authorized'. For example, an authorized but closed provider 'x' named
    // 'X' gives '- x (X): authorized but not open in this session. Host action: open x in this
    // session before using it.'
    std::string state = "authorized but not open in this session";
    std::string action = " Host action: open " + id + " in this session before using it.";
    if (it->callable()) {
      state = "active and available";
      action.clear();
    } else if (!it->auth_callable()) {
      state = "not authorized";
      action = " Host action: authorize " + id + ", then open it in this session.";
    }
    lines.push_back("- " + id + " (" + it->name + "): " + state + "." + action);
  }
  // With no listed provider, the whole section is omitted, heading included.
  if (lines.empty()) return "";
  lines.insert(lines.begin(), {"# Connector Status",
                               "This is status metadata only. Connector lifecycle is controlled by the host UI/API."});
  return common::join(lines, "\n");
}

std::string SkillV1Service::build_agent_context_summary(const std::string& session_id) const {
  return build_agent_context_summary(session_id, build_available_skills_summary(session_id));
}

std::string SkillV1Service::build_agent_context_summary(const std::string& session_id,
                                                        const std::string& index_text) const {
  std::vector<std::string> parts;
  // Provider status comes first; empty parts are dropped so no stray blank lines appear between
  // sections.
  for (std::string part : {build_provider_status_summary(session_id), index_text}) {
    if (!part.empty()) parts.push_back(std::move(part));
  }
  return common::join(parts, "\n\n");
}

std::string SkillV1Service::build_session_connector_skill_mount_summary(const std::string& session_id) const {
  return build_available_skills_summary(session_id);
}

std::vector<SkillSummary> SkillV1Service::match_skills(std::string_view query,
                                                       const std::optional<std::vector<ProviderState>>& explicit_states,
                                                       std::size_t top_k,
                                                       const std::optional<std::string>& session_id) const {
  return corvane::match_skills(query, list_skill_summaries(explicit_states, session_id), top_k);
}

std::vector<SkillSummary> SkillV1Service::match_agent_skills(std::string_view query, std::size_t top_k,
                                                             const std::optional<std::string>& session_id) const {
  return corvane::match_skills(query, list_agent_skill_summaries(session_id), top_k);
}

LoadedSkill SkillV1Service::load_skill(const fs::path& skill_file) const {
  return corvane::load_skill(skill_file);
}

SkillResource SkillV1Service::load_skill_resource(const fs::path& skill_root, const std::string& relative_path) const {
  return corvane::load_skill_resource(skill_root, relative_path);
}

// Fills the source-aware fields: readonly is set when the source is builtin, connector or
// marketplace, and the skill ref is built from the source root. Only builtin skills get runtime
// info; its 'required' flag is the skill's binary flag and its skill name is the package folder
// name.
LoadedSkill SkillV1Service::finish_load(LoadedSkill skill, const std::string& source,
                                        const fs::path& source_root) const {
  skill.source = source;
  skill.readonly = std::find(READ_ONLY_SOURCES.begin(), READ_ONLY_SOURCES.end(), source) != READ_ONLY_SOURCES.end();
  skill.skill_ref = skill_ref_for(source, skill.name, skill.skill_root, source_root);
  if (source == "builtin") {
    skill.builtin_runtime = std::make_shared<const ojson>(
        build_builtin_runtime_info(skill.binary, skill.skill_root.filename().string(), builtin_runtime_root()));
  }
  return skill;
}

LoadedSkill SkillV1Service::load_agent_skill(const std::string& reference,
                                             const std::optional<std::string>& session_id) const {
  const SkillRefQuery query = parse_reference(reference);
  const SkillSourceRoots roots = source_roots();
  const auto states = effective_provider_states(session_id);
  // A namespace or a nested source narrows the search to nested sources and demands a unique
  // match. Otherwise, the first available skill in summary order whose name or folder name matches
  // wins.
  if (!query.ns.empty() || is_nested_source(query.source)) {
    std::vector<std::pair<SkillSummary, fs::path>> candidates;
    for (const auto& [source, dir] : roots.as_items()) {
      if (!is_nested_source(source) || (!query.source.empty() && source != query.source)) continue;
      for (const ScannedSkill& scanned : scan_skill_roots({{source, dir}})) {
        // Namespaces are compared in lower case, matching how parse_reference lowered the query.
        if (!query.ns.empty() && common::to_lower_ascii(skill_namespace(scanned.skill_root, dir)) != query.ns) continue;
        for (SkillSummary& summary : build_skill_summaries({scanned}, states)) {
          if (summary.available && normalise_name(summary.name) == query.name) candidates.emplace_back(summary, dir);
        }
      }
    }
    // Packages with the same name under different namespaces or sources cannot be told apart
    // without the full source:namespace:name reference.
    if (candidates.size() > 1) throw SkillError("Skill '" + reference + "' is ambiguous; use source:namespace:name.");
    if (candidates.empty()) not_visible(reference);
    const auto& [summary, dir] = candidates.front();
    return finish_load(corvane::load_skill(summary.path), summary.source, dir);
  }
  for (const SkillSummary& summary : build_skill_summaries(scan_skill_roots(roots.as_items()), states)) {
    if (!summary.available || (!query.source.empty() && summary.source != query.source)) continue;
    // The folder name is accepted too, so a skill can be named by its directory even when its
    // front matter names it differently.
    if (query.name == normalise_name(summary.name) ||
        query.name == normalise_name(summary.path.parent_path().filename().string())) {
      return finish_load(corvane::load_skill(summary.path), summary.source, root_of(roots, summary.source));
    }
  }
  // Both paths end in the same 'not visible' error when nothing matches, which also covers skills
  // that exist but are unavailable.
  not_visible(reference);
}

ojson SkillV1Service::list_session_connector_skills(const std::string& session_id) const {
  const auto states = effective_provider_states(session_id);
  std::map<std::string, const ProviderState*> by_id;
  for (const ProviderState& state : states) by_id[state.provider_id] = &state;
  const fs::path root = source_roots().connector;
  std::vector<ojson> items;
  // Scans the connector root on its own and parses each file directly, so a file with bad front
  // matter is skipped without failing the whole list.
  for (const ScannedSkill& scanned : scan_skill_roots({{"connector", root}})) {
    SkillFrontmatter fm;
    try {
      fm = parse_skill_file(scanned.skill_file).first;
    } catch (const SkillParseError&) {
      continue;
    }
    if (fm.disable) continue;
    const auto providers = resolve_required_providers(scanned, fm.required_providers);
    const std::string type = resolve_skill_type(scanned, fm.type);
    // Only connector-type skills that name at least one provider qualify; a skill with no
    // providers is never mounted.
    if (type != SKILL_TYPE_CONNECTOR || providers.empty()) continue;
    // A skill counts as mounted only when every required provider is both auth-callable and active
    // in this session; one unknown or closed provider hides it.
    const bool mounted = std::all_of(providers.begin(), providers.end(), [&](const std::string& id) {
      const auto it = by_id.find(id);
      return it != by_id.end() && it->second->callable();
    });
    if (!mounted) continue;
    ojson resources = ojson::array();
    ojson scripts = ojson::array();
    for (const auto& [path, kind] : list_skill_resources(scanned.skill_root)) {
      resources.push_back({{"path", path}, {"kind", kind}});
      // Scripts appear twice: in the full resource index and in the script-only index.
      if (kind == "script") scripts.push_back({{"path", path}, {"kind", kind}});
    }
    ojson intents = ojson::array();
    if (fm.raw && fm.raw->contains("typical_intents") && (*fm.raw)["typical_intents"].is_array()) {
      for (const ojson& intent : (*fm.raw)["typical_intents"]) {
        const std::string text(common::trim(frontmatter_text(intent)));
        // Null intents, and intents that are blank after trimming, are dropped.
        if (!intent.is_null() && !text.empty()) intents.push_back(text);
      }
    }
    items.push_back({{"name", fm.name},
                     {"description", fm.description},
                     {"type", type},
                     {"path", resolved_path(scanned.skill_file).string()},
                     {"skill_root", resolved_path(scanned.skill_root).string()},
                     {"source", "connector"},
                     {"required_providers", providers},
                     {"preferred_tools", fm.preferred_tools},
                     {"readonly", true},
                     {"mounted", true},
                     {"resource_index", resources},
                     {"script_index", scripts},
                     {"typical_intents", intents}});
  }
  // Sorted by front-matter name, so the output order does not depend on the directory scan order.
  std::stable_sort(items.begin(), items.end(), [](const ojson& a, const ojson& b) {
    return a["name"].get<std::string>() < b["name"].get<std::string>();
  });
  return ojson(items);
}

nlohmann::json SkillV1Service::call_tool(const std::string& tool_name, const nlohmann::json& payload) const {
  sync_auth_states();
  const auto spec = get_tool_spec(tool_name);
  // A tool without a spec is routed with no provider state.
  if (!spec) return route_tool_call(tool_name, payload, std::nullopt);
  std::optional<std::string> session_id;
  if (payload.is_object() && payload.contains("session_id") && payload["session_id"].is_string()) {
    const std::string id = payload["session_id"].get<std::string>();
    // A session_id that is blank after trimming counts as none.
    if (!common::trim(id).empty()) session_id = id;
  }
  // Tools that need an active provider are rejected before routing when no session is given, since
  // a connection state exists only per session.
  if (spec->requires_active_provider && !session_id) {
    return {{"ok", false},
            {"tool_name", tool_name},
            {"provider_id", spec->provider_id},
            {"status", "session_required"},
            {"message", "Tool '" + tool_name + "' requires an explicit session_id."}};
  }
  // For tools that do not need an active provider, the state is still computed without a session,
  // giving the auth state with an inactive connection.
  return route_tool_call(tool_name, payload, get_effective_provider_state(spec->provider_id, session_id));
}

}  // namespace corvane
