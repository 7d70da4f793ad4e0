/*
 * Turns the skill subsystem's records and errors into ordered JSON objects, and reads provider and
 * connector states back from loosely typed JSON. A missing or mistyped field does not throw: the
 * three helpers in the anonymous namespace fall back to a default text, an empty list or a null
 * object pointer, so a partly written state file still yields a usable record. A null identity or
 * details pointer is always written as an empty mapping, never as null.
 */
#include "src/skills_v1/skill_records.hpp"

#include <nlohmann/json.hpp>

#include "src/skills_v1/skill_packages.hpp"

namespace corvane {
namespace {

using ojson = nlohmann::ordered_json;

// Keeps the to_json output shape stable: an absent pointer becomes {} rather than null, so readers
// can index the field as an object.
ojson object_or_empty(const JsonPtr& value) {
  return value ? *value : ojson::object();
}

// Keeps only the string members of an array field, in their order; a missing or non-array field
// gives an empty list, and ["a", 3, "b"] reads as {"a", "b"}.
std::vector<std::string> text_items(const nlohmann::json& value, const char* key) {
  std::vector<std::string> out;
  const auto it = value.find(key);
  if (it == value.end() || !it->is_array()) return out;
  for (const auto& item : *it) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

// The fallback also covers a value that is present but not a string, so {"name": 5} takes the
// fallback just as a missing key would.
std::string text_or(const nlohmann::json& value, const char* key, const std::string& fallback) {
  const auto it = value.find(key);
  return it != value.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// The source is a plain json, whose keys are kept sorted, while the record holds ordered_json, so
// the object is copied by dumping and reparsing it; the copy keeps the sorted key order. A
// non-object value gives null, which to_json later writes as {}.
JsonPtr object_field(const nlohmann::json& value, const char* key) {
  const auto it = value.find(key);
  if (it == value.end() || !it->is_object()) return nullptr;
  return std::make_shared<const ojson>(ojson::parse(it->dump()));
}

}  // namespace

SkillManageError::SkillManageError(std::string code, const std::string& message, JsonPtr details)
    : std::runtime_error(message), code_(std::move(code)), details_(std::move(details)) {}

ojson SkillManageError::to_json() const {
  return ojson{{"code", code_}, {"message", what()}, {"details", object_or_empty(details_)}};
}

ojson SkillSummary::to_json() const {
  return ojson{{"name", name},
               {"description", description},
               {"type", type},
               {"path", path.string()},
               {"source", source},
               {"required_providers", required_providers},
               {"preferred_tools", preferred_tools},
               {"binary", binary},
               {"available", available},
               {"readonly", readonly}};
}

ojson ProviderAuthState::to_json() const {
  return ojson{{"provider_id", provider_id},
               {"name", name},
               {"auth_state", auth_state},
               {"tool_names", tool_names},
               {"identity", object_or_empty(identity)}};
}

ProviderAuthState ProviderAuthState::from_json(const nlohmann::json& value) {
  ProviderAuthState state;
  state.provider_id = text_or(value, "provider_id", "");
  // The name defaults to the id read on the line before, so the two lines must stay in this order;
  // with neither key present, both stay empty.
  state.name = text_or(value, "name", state.provider_id);
  state.auth_state = text_or(value, "auth_state", "unauthorized");
  state.tool_names = text_items(value, "tool_names");
  state.identity = object_field(value, "identity");
  return state;
}

ojson SessionConnectorState::to_json() const {
  return ojson{{"session_id", session_id},
               {"provider_id", provider_id},
               {"connection_state", connection_state},
               {"enabled_tools", enabled_tools}};
}

SessionConnectorState SessionConnectorState::from_json(const nlohmann::json& value,
                                                       const std::string& file_session_id) {
  SessionConnectorState state;
  // An entry without its own session_id takes the id the caller passes, which
  // effective_provider_states reads from the file's top level or, failing that, takes from the
  // requested session.
  state.session_id = text_or(value, "session_id", file_session_id);
  state.provider_id = text_or(value, "provider_id", "");
  state.connection_state = text_or(value, "connection_state", "inactive");
  state.enabled_tools = text_items(value, "enabled_tools");
  return state;
}

// Every auth field comes from the auth record; only the connection state comes from the session. A
// null connector, meaning the provider is not opened in that session, reads as inactive.
ProviderState ProviderState::combine(const ProviderAuthState& auth, const SessionConnectorState* connector) {
  ProviderState state;
  state.provider_id = auth.provider_id;
  state.name = auth.name;
  state.auth_state = auth.auth_state;
  state.connection_state = connector ? connector->connection_state : "inactive";
  state.tool_names = auth.tool_names;
  state.identity = auth.identity;
  return state;
}

ProviderState ProviderState::from_json(const nlohmann::json& value) {
  ProviderState state;
  state.provider_id = text_or(value, "provider_id", "");
  state.name = text_or(value, "name", state.provider_id);
  state.auth_state = text_or(value, "auth_state", "unauthorized");
  state.connection_state = text_or(value, "connection_state", "inactive");
  state.tool_names = text_items(value, "tool_names");
  state.identity = object_field(value, "identity");
  return state;
}

ojson ProviderState::to_json() const {
  return ojson{{"provider_id", provider_id}, {"name", name},
               {"auth_state", auth_state},   {"connection_state", connection_state},
               {"tool_names", tool_names},   {"identity", object_or_empty(identity)}};
}

ojson LoadedSkill::to_json() const {
  ojson out{{"name", name},
            {"description", description},
            {"type", type},
            {"required_providers", required_providers},
            {"preferred_tools", preferred_tools},
            {"binary", binary},
            {"content", content},
            {"body", body},
            {"skill_root", skill_root.string()}};
  // These four fields are left out entirely while unset, rather than written as null, so a load
  // without source information produces no source, readonly, skill_ref or builtin_runtime keys.
  if (source) out["source"] = *source;
  if (readonly) out["readonly"] = *readonly;
  if (skill_ref) out["skill_ref"] = *skill_ref;
  if (builtin_runtime) out["builtin_runtime"] = *builtin_runtime;
  return out;
}

}  // namespace corvane
