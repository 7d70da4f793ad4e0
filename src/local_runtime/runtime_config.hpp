#pragma once
// The local runtime's configuration document: the engine, model download and client sections, and
// the result record every runtime operation returns.
#include <cstdint>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "src/local_runtime/client_config.hpp"

namespace corvane::local_runtime {

// A document or section that cannot be used; the message names the field.
class RuntimeConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct LMStudioConfig {
  std::string version;
  std::int64_t port = 0;
  std::string artifact_base_url;
  std::string model;
  std::int64_t context_length = 131072;
  std::string install_dir;
};

struct OllamaConfig {
  std::string version;
  std::int64_t port = 0;
  std::string running_model = "larkspur:latest";  // `runningModel` in the document
};

struct VLLMConfig {
  std::string version;
  std::int64_t port = 0;
};

enum class EngineKind { ollama, lmstudio, vllm };

struct ModelEngineConfig {
  std::optional<LMStudioConfig> lmstudio;
  std::optional<OllamaConfig> ollama;
  std::optional<VLLMConfig> vllm;
};

// `ollama` before `lmstudio` before `vllm`; throws RuntimeConfigError "model_engine 未配置任何引擎".
EngineKind active_engine(const std::optional<ModelEngineConfig>& engines);

struct ModelDownloadConfig {
  std::string name;
  std::string manifest;
  std::string cache_dir;
  std::string models_dir;
  bool is_valid() const { return !name.empty() && !manifest.empty() && !cache_dir.empty() && !models_dir.empty(); }
};

struct RuntimeConfig {
  std::optional<ModelEngineConfig> model_engine;
  std::optional<ModelDownloadConfig> model_download;
  std::optional<ClientConfig> client;
};

// Parses the document, given as JSON text or as a parsed value; an absent document (empty text or
// null) is an empty configuration. Throws RuntimeConfigError naming what is wrong.
RuntimeConfig load_config(std::string_view document);
RuntimeConfig load_config(const nlohmann::json& document);
// The document at `path` (local_runtime_config_path() normally); a missing file is `{}`.
RuntimeConfig load_config_file(const std::filesystem::path& path);

// "~" or "~/..." expanded to the home directory, then made absolute and normalised.
std::filesystem::path expand_path(std::string_view path);

// What an engine's detect and status report.
struct EngineStatus {
  bool installed = false;
  bool running = false;
  std::string version;
  std::string error;
};

// The outcome of every runtime operation; `data` is one of the two kinds of extra result.
struct OpResult {
  bool success = false;
  std::string msg;
  std::optional<EngineStatus> status;
  std::optional<std::string> running_model;  // sent as {"runningModel": ...}

  static OpResult ok(std::string msg) { return {true, std::move(msg), std::nullopt, std::nullopt}; }
  static OpResult fail(std::string msg) { return {false, std::move(msg), std::nullopt, std::nullopt}; }
};

}  // namespace corvane::local_runtime
