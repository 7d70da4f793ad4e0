#pragma once
// The local runtime's `client` section: how to reach the OpenAI-style endpoint of a local model.
#include <cstdint>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace corvane::local_runtime {

// A section that breaks the rules below; the message names the field.
class ClientConfigError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

struct ClientConfig {
  std::string base_url;                                     // API root, without "/chat/completions"
  std::vector<std::pair<std::string, std::string>> header;  // extra HTTP headers
  std::string mode = "openai";
  std::string model;
  std::int64_t model_size = 0;
};

// `base_url`, `model` (texts) and `model_size` (a whole number) are required; `header` is a map of
// texts and `mode` a text. Throws ClientConfigError otherwise.
ClientConfig parse_client_config(const nlohmann::json& section);

// `$CORVANE_LOCAL_RUNTIME_CONFIG` when set, else `~/.corvane/local_runtime.json`.
std::filesystem::path local_runtime_config_path();

// The client section of the configuration document at `path`, or nothing when the document or its
// section is missing or malformed: the local model is then simply not usable.
std::optional<ClientConfig> load_client_config(const std::filesystem::path& path);

}  // namespace corvane::local_runtime
