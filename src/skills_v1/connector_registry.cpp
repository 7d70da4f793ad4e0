/*
 * Keeps one process-wide, mutex-guarded registry of provider adapters, their auth states and
 * connector tool specs, each held in a vector and found by a linear search on its id. Registering
 * an id that is already present replaces that entry in place, so the order of first registration
 * is kept. route_tool_call reads a spec and its adapter through the locked getters, then calls the
 * adapter with no lock held. bootstrap_default_registries adds default specs only under names not
 * yet present, so it never overwrites a spec given to register_tool.
 */
#include "src/skills_v1/connector_registry.hpp"

#include <mutex>
#include <nlohmann/json.hpp>

#include "src/build_profile.hpp"

namespace corvane {
namespace {

// One registry per process; `mutex` guards every field.
struct Registry {
  std::mutex mutex;
  // Adapters are matched by describe().provider_id, which is called afresh on every lookup rather
  // than stored with the adapter.
  std::vector<std::shared_ptr<ProviderAdapter>> providers;
  std::vector<ProviderAuthState> auth_states;
  std::vector<ToolSpec> tools;
};

// A function-local static, so the registry is built on first use and its construction is
// thread-safe under C++11 rules, whatever the order of static initialization.
Registry& registry() {
  static Registry instance;
  return instance;
}

// Returns a pointer to the first item whose key equals id, or nullptr; the pointer points into the
// vector, so it is valid only while the caller holds the mutex and nothing is pushed.
template <typename T, typename Key>
T* find_by(std::vector<T>& items, const std::string& id, Key key) {
  for (T& item : items) {
    if (key(item) == id) return &item;
  }
  return nullptr;
}

// provider_id is JSON rather than a string so that tool_not_found can report null when no spec
// names a provider.
nlohmann::json failure(const std::string& tool_name, const nlohmann::json& provider_id, const std::string& status,
                       const std::string& message) {
  return {
      {"ok", false}, {"tool_name", tool_name}, {"provider_id", provider_id}, {"status", status}, {"message", message}};
}

}  // namespace

// describe() is called before locking, and the auth state goes through set_provider_auth_state
// only after the lock scope ends, because that function takes the same non-recursive mutex and
// would deadlock if called inside it.
void register_provider(std::shared_ptr<ProviderAdapter> adapter, const std::optional<ProviderAuthState>& state) {
  const ProviderDescriptor descriptor = adapter->describe();
  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    auto* existing =
        find_by(r.providers, descriptor.provider_id, [](const auto& p) { return p->describe().provider_id; });
    if (existing) {
      *existing = std::move(adapter);
    } else {
      r.providers.push_back(std::move(adapter));
    }
  }
  if (state) set_provider_auth_state(*state);
}

// Returns a shared_ptr copy, so the caller keeps a live adapter even if it is replaced or the
// registry is cleared meanwhile.
std::shared_ptr<ProviderAdapter> get_provider(const std::string& provider_id) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto* found = find_by(r.providers, provider_id, [](const auto& p) { return p->describe().provider_id; });
  return found ? *found : nullptr;
}

std::vector<ProviderDescriptor> list_provider_descriptors() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  std::vector<ProviderDescriptor> out;
  for (const auto& provider : r.providers) out.push_back(provider->describe());
  return out;
}

void set_provider_auth_state(const ProviderAuthState& state) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  if (auto* existing = find_by(r.auth_states, state.provider_id, [](const auto& s) { return s.provider_id; })) {
    *existing = state;
  } else {
    r.auth_states.push_back(state);
  }
}

std::optional<ProviderAuthState> get_provider_auth_state(const std::string& provider_id) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto* found = find_by(r.auth_states, provider_id, [](const auto& s) { return s.provider_id; });
  return found ? std::optional<ProviderAuthState>(*found) : std::nullopt;
}

std::vector<ProviderAuthState> list_provider_auth_states() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return r.auth_states;
}

// Clears providers and auth states only; tool specs stay until clear_tool_registry.
void clear_provider_registry() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.providers.clear();
  r.auth_states.clear();
}

void register_tool(const ToolSpec& spec) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  if (auto* existing = find_by(r.tools, spec.tool_name, [](const auto& t) { return t.tool_name; })) {
    *existing = spec;
  } else {
    r.tools.push_back(spec);
  }
}

std::optional<ToolSpec> get_tool_spec(const std::string& tool_name) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto* found = find_by(r.tools, tool_name, [](const auto& t) { return t.tool_name; });
  return found ? std::optional<ToolSpec>(*found) : std::nullopt;
}

std::vector<ToolSpec> list_tool_specs() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return r.tools;
}

void clear_tool_registry() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.tools.clear();
}

// The first failing check decides the status: for a spec that needs both an authorized and an
// active provider, called with no state, the answer is provider_not_authorized, never
// provider_disconnected. Each getter locks on its own, and the adapter runs unlocked so a slow
// call does not hold up the registry.
nlohmann::json route_tool_call(const std::string& tool_name, const nlohmann::json& payload,
                               const std::optional<ProviderState>& state) {
  const auto spec = get_tool_spec(tool_name);
  if (!spec) return failure(tool_name, nullptr, "tool_not_found", "Tool not found: " + tool_name);
  const std::string& provider_id = spec->provider_id;
  const auto adapter = get_provider(provider_id);
  if (!adapter) {
    return failure(tool_name, provider_id, "provider_error",
                   "Provider adapter '" + provider_id + "' is not registered.");
  }
  if (spec->requires_authorized_provider && (!state || !state->auth_callable())) {
    return failure(tool_name, provider_id, "provider_not_authorized",
                   "Provider '" + provider_id + "' is not authorized.");
  }
  // Only this failure carries suggested_action.
  if (spec->requires_active_provider && (!state || !state->active())) {
    nlohmann::json result = failure(tool_name, provider_id, "provider_disconnected",
                                    "Provider '" + provider_id + "' is not active in the current session.");
    result["suggested_action"] = "open_provider";
    return result;
  }
  return adapter->call_tool(*spec, payload, state);
}

// Built as a fresh shared const object on each call; the schema requires query and refuses
// properties it does not list.
static JsonPtr feishu_search_user_schema() {
  auto property = [](const char* type, const char* description) {
    return nlohmann::ordered_json{{"type", type}, {"description", description}};
  };
  return std::make_shared<const nlohmann::ordered_json>(nlohmann::ordered_json{
      {"type", "object"},
      {"properties",
       {{"query", property("string", "Search keyword, for example a user name or email fragment.")},
        {"page_size", property("integer", "Optional page size, between 1 and 30.")},
        {"has_chatted", property("boolean", "Restrict results to users you have chatted with.")},
        {"exclude_external_users", property("boolean", "Exclude cross-tenant users from the result set.")}}},
      {"required", {"query"}},
      {"additionalProperties", false}});
}

void bootstrap_default_registries() {
  // With connectors disabled the registries stay empty, so every routed call answers
  // tool_not_found.
  if (!connectors_enabled()) return;
  // The stub, Feishu, WeCom and DingTalk adapters, the runtime drivers and the runtime managers
  // register here once those layers are built; until then no provider exists, so every skill that
  // requires one stays unavailable and the tools below answer "provider_error".
  const std::vector<ToolSpec> defaults = {
      {"stub_search", "stub", "search", "Search through the stub provider.", nullptr, nullptr, true, true},
      {"stub_read", "stub", "read", "Read one record from the stub provider.", nullptr, nullptr, true, true},
      {"stub_send_message", "stub", "write", "Send one message through the stub provider.", nullptr, nullptr, true,
       true},
      {"feishu_auth_status", "feishu", "read", "Inspect the current Feishu authorization status.", nullptr, nullptr,
       false, false},
      {"feishu_whoami", "feishu", "read", "Inspect the current Feishu identity summary.", nullptr, nullptr, false,
       false},
      {"feishu_search_user", "feishu", "read", "Search Feishu users by keyword through the contact domain.",
       feishu_search_user_schema(), nullptr, true, true},
  };
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  // Inserts only names that are missing, which makes repeated calls harmless and keeps specs
  // registered earlier under the same name.
  for (const ToolSpec& spec : defaults) {
    if (!find_by(r.tools, spec.tool_name, [](const auto& t) { return t.tool_name; })) r.tools.push_back(spec);
  }
}

}  // namespace corvane
