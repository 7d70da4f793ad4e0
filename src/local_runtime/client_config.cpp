/*
 * Reads the "client" section of a JSON document into a ClientConfig: base_url and model are
 * required texts, model_size a required whole number, mode an optional text and header an optional
 * object of text values, kept as name/value pairs. Each error is a ClientConfigError naming the
 * field. load_client_config turns a missing file, a missing section or any exception into nullopt.
 * The file path comes from CORVANE_LOCAL_RUNTIME_CONFIG when that is set and not empty, otherwise
 * from the home directory.
 */
#include "src/local_runtime/client_config.hpp"

#include <cmath>
#include <nlohmann/json.hpp>

#include "common/env.hpp"
#include "common/files.hpp"
#include "common/json_util.hpp"

namespace corvane::local_runtime {
namespace {

using nlohmann::json;

std::string required_text(const json& section, const char* key) {
  const auto it = section.find(key);
  // A null value counts as missing, like an absent key.
  if (it == section.end() || it->is_null()) throw ClientConfigError(std::string("client.") + key + ": field required");
  if (!it->is_string()) throw ClientConfigError(std::string("client.") + key + ": must be a text");
  return it->get<std::string>();
}

std::int64_t required_whole_number(const json& section, const char* key) {
  const auto it = section.find(key);
  if (it == section.end() || it->is_null()) throw ClientConfigError(std::string("client.") + key + ": field required");
  if (it->is_number_integer()) return it->get<std::int64_t>();
  // 32.0 is a whole number written as a float; 32.5 is not.
  if (it->is_number_float()) {
    const double value = it->get<double>();
    // The 9e15 bound is below 2^53, so the double holds the value exactly and the cast fits in
    // int64; 1e300 is refused by it.
    if (std::isfinite(value) && std::trunc(value) == value && std::fabs(value) < 9.0e15) {
      return static_cast<std::int64_t>(value);
    }
  }
  throw ClientConfigError(std::string("client.") + key + ": must be a whole number");
}

}  // namespace

ClientConfig parse_client_config(const json& section) {
  if (!section.is_object()) throw ClientConfigError("client: must be an object");
  ClientConfig config;
  config.base_url = required_text(section, "base_url");
  config.model = required_text(section, "model");
  config.model_size = required_whole_number(section, "model_size");
  // A null or absent mode leaves the default of ClientConfig.
  if (const auto it = section.find("mode"); it != section.end() && !it->is_null()) {
    if (!it->is_string()) throw ClientConfigError("client.mode: must be a text");
    config.mode = it->get<std::string>();
  }
  if (const auto it = section.find("header"); it != section.end() && !it->is_null()) {
    if (!it->is_object()) throw ClientConfigError("client.header: must be a map of texts");
    // nlohmann::json keeps object members sorted by key, so the header pairs come out in name
    // order rather than file order.
    for (const auto& [name, value] : it->items()) {
      if (!value.is_string()) throw ClientConfigError("client.header." + name + ": must be a text");
      config.header.emplace_back(name, value.get<std::string>());
    }
  }
  return config;
}

std::filesystem::path local_runtime_config_path() {
  if (auto path = common::get_env_nonempty("CORVANE_LOCAL_RUNTIME_CONFIG")) return *path;
  return common::home_dir() / ".corvane" / "local_runtime.json";
}

std::optional<ClientConfig> load_client_config(const std::filesystem::path& path) {
  try {
    const auto text = common::read_file_if_exists(path);
    if (!text) return std::nullopt;
    const json document = common::parse_json(*text);
    // A document that is not an object, or has no "client" member, gives nullopt rather than an
    // error.
    if (!document.is_object() || !document.contains("client")) return std::nullopt;
    return parse_client_config(document.at("client"));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace corvane::local_runtime
