#pragma once
// Resolving an engine configuration: packaged files, environment references, command-line overrides.
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mnemo/schema/json_value.hpp"

namespace mnemo {

using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;
// The process environment (read only: the engine never sets variables).
std::optional<std::string> process_env(const std::string& name);

// Names of the packaged configurations ("default", "hybrid", ...), sorted.
std::vector<std::string> packaged_config_names();
// Loads a configuration by packaged name or by path (.yaml, .yml, .json); references substituted.
nlohmann::json load_config(const std::string& name, const EnvLookup& env = process_env);
// Parses configuration text (JSON when `json`, else YAML); an empty text is {}. `origin` names it in errors.
nlohmann::json parse_config_text(std::string_view text, bool json, const std::string& origin);
// Replaces "${NAME}" and "${NAME:-default}" in every text; changed texts are converted like
// command-line values. Throws "Config references undefined env var: {name}".
nlohmann::json substitute_env(const nlohmann::json& value, const EnvLookup& env = process_env);
// `overrides` minus "config" merged over the named (or "default") configuration.
nlohmann::json resolve_app_config(const nlohmann::json& overrides, const EnvLookup& env = process_env);
// Mappings merge recursively; anything else replaces.
void deep_merge(nlohmann::json& base, const nlohmann::json& overlay);

// A command-line or substituted value: null, booleans, integers, floats, JSON, else trimmed text.
nlohmann::json convert_value(std::string_view text);
nlohmann::json parse_dot_notation(const std::vector<std::string>& items);
// The action and the nested overrides.
std::pair<std::string, nlohmann::json> parse_args(const std::vector<std::string>& args);

// Reads a ".env" file (or searches for one from `start` upwards through five parents) and returns its
// values without touching the environment: only a program's main may apply them, before threads start.
std::map<std::string, std::string> load_env(const std::optional<std::filesystem::path>& path,
                                            const std::filesystem::path& start = std::filesystem::current_path());

}  // namespace mnemo
