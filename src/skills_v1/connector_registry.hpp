#pragma once
// The process-wide registries of connector providers, their auth states and connector tools, the
// router that checks a tool call against its provider's state, and bootstrap.
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "src/skills_v1/skill_records.hpp"

namespace corvane {

// A connector provider as the registry holds it; sign-in operations come with the provider stores.
class ProviderAdapter {
 public:
  virtual ~ProviderAdapter() = default;
  virtual ProviderDescriptor describe() const = 0;
  // The result object of one connector tool call whose checks have passed.
  virtual nlohmann::json call_tool(const ToolSpec& spec, const nlohmann::json& payload,
                                   const std::optional<ProviderState>& state) = 0;
};

// Providers and their auth states, in registration order. Guarded by one mutex: the server runs
// requests on many threads.
void register_provider(std::shared_ptr<ProviderAdapter> adapter, const std::optional<ProviderAuthState>& state = {});
std::shared_ptr<ProviderAdapter> get_provider(const std::string& provider_id);
std::vector<ProviderDescriptor> list_provider_descriptors();
void set_provider_auth_state(const ProviderAuthState& state);
std::optional<ProviderAuthState> get_provider_auth_state(const std::string& provider_id);
std::vector<ProviderAuthState> list_provider_auth_states();
void clear_provider_registry();

// Connector tools by name, in registration order; a spec of the same name is replaced.
void register_tool(const ToolSpec& spec);
std::optional<ToolSpec> get_tool_spec(const std::string& tool_name);
std::vector<ToolSpec> list_tool_specs();
void clear_tool_registry();

// Checks the tool's ToolSpec, the provider and its state in order and calls the adapter; failures are
// {ok: false, tool_name, provider_id, status, message}.
nlohmann::json route_tool_call(const std::string& tool_name, const nlohmann::json& payload,
                               const std::optional<ProviderState>& state);

// Fills the registries once per process; safe to call any number of times. The provider
// adapters, drivers and runtime managers are not part of this build, so it registers none.
void bootstrap_default_registries();

}  // namespace corvane
