/*
 * Turns the configuration JSON, given as text, as a parsed value or as a file, into a
 * RuntimeConfig with three optional sections. Section wraps one JSON object and reads typed fields
 * from it. It treats a missing and a null field alike and throws RuntimeConfigError, naming
 * "section.key", when a required field is absent or has the wrong type. Engine sections that are
 * missing, null or empty are left unset, while a download section that fails is_valid is dropped
 * without an error. Errors from the client section's parser are rethrown as RuntimeConfigError.
 */
#include "src/local_runtime/runtime_config.hpp"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <nlohmann/json.hpp>
#include <system_error>

#include "common/env.hpp"
#include "common/files.hpp"
#include "common/json_util.hpp"

namespace corvane::local_runtime {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The document is small; anything larger is not one.
constexpr std::size_t kMaxDocumentBytes = 1u << 20;

// Reads the typed fields of one section, naming them "<section>.<key>" in its errors.
class Section {
 public:
  // Keeps a reference, so the JSON value must outlive the Section; every caller here keeps both
  // local to one function.
  Section(const json& value, std::string name) : value_(value), name_(std::move(name)) {
    if (!value_.is_object()) throw RuntimeConfigError(name_ + ": must be an object");
  }

  // A nullopt fallback makes the field required. An empty-string fallback makes it optional with
  // an empty default.
  std::string text(const char* key, std::optional<std::string> fallback) const {
    const json* field = find(key);
    if (field == nullptr) return required(key, std::move(fallback));
    if (!field->is_string()) throw RuntimeConfigError(name_ + "." + key + ": must be a text");
    return field->get<std::string>();
  }

  std::int64_t whole_number(const char* key, std::optional<std::int64_t> fallback) const {
    const json* field = find(key);
    if (field == nullptr) return required(key, fallback);
    if (field->is_number_integer()) return field->get<std::int64_t>();
    if (field->is_number_float()) {
      const double value = field->get<double>();
      // Accepts floats with no fraction: 8080.0 gives 8080, while 8080.5, NaN and 1e16 are
      // refused. The bound stays below 2^53, where every whole number is exact in a double.
      if (std::isfinite(value) && std::trunc(value) == value && std::fabs(value) < 9.0e15) {
        return static_cast<std::int64_t>(value);
      }
    }
    throw RuntimeConfigError(name_ + "." + key + ": must be a whole number");
  }

 private:
  const json* find(const char* key) const {
    const auto it = value_.find(key);
    // A null field is handled as absent, so it takes the fallback.
    return it == value_.end() || it->is_null() ? nullptr : &*it;
  }

  template <typename T>
  T required(const char* key, std::optional<T> fallback) const {
    if (!fallback) throw RuntimeConfigError(name_ + "." + key + ": field required");
    return std::move(*fallback);
  }

  const json& value_;
  std::string name_;
};

// A missing, null or empty section counts as not configured.
const json* section_of(const json& parent, const char* key) {
  const auto it = parent.find(key);
  if (it == parent.end() || it->is_null()) return nullptr;
  // Non-object values are still returned, so Section rejects them with "must be an object".
  if (it->is_object() && it->empty()) return nullptr;
  return &*it;
}

ModelEngineConfig parse_engines(const json& value) {
  if (!value.is_object()) throw RuntimeConfigError("model_engine: must be an object");
  ModelEngineConfig engines;
  if (const json* lm = section_of(value, "lmstudio")) {
    const Section s(*lm, "model_engine.lmstudio");
    // version and port are required for every engine. The other fields fall back to the same
    // defaults the struct declares.
    engines.lmstudio = LMStudioConfig{s.text("version", std::nullopt),          s.whole_number("port", std::nullopt),
                                      s.text("artifact_base_url", ""),          s.text("model", ""),
                                      s.whole_number("context_length", 131072), s.text("install_dir", "")};
  }
  if (const json* ol = section_of(value, "ollama")) {
    const Section s(*ol, "model_engine.ollama");
    engines.ollama = OllamaConfig{s.text("version", std::nullopt), s.whole_number("port", std::nullopt),
                                  s.text("runningModel", "larkspur:latest")};
  }
  if (const json* vl = section_of(value, "vllm")) {
    const Section s(*vl, "model_engine.vllm");
    engines.vllm = VLLMConfig{s.text("version", std::nullopt), s.whole_number("port", std::nullopt)};
  }
  return engines;
}

ModelDownloadConfig parse_download(const json& value) {
  const Section s(value, "model_download");
  return {s.text("name", ""), s.text("manifest", ""), s.text("cache_dir", ""), s.text("models_dir", "")};
}

}  // namespace

// When several engines are configured, ollama wins, then lmstudio.
EngineKind active_engine(const std::optional<ModelEngineConfig>& engines) {
  if (engines && engines->ollama) return EngineKind::ollama;
  if (engines && engines->lmstudio) return EngineKind::lmstudio;
  if (engines && engines->vllm) return EngineKind::vllm;
  throw RuntimeConfigError("model_engine 未配置任何引擎");
}

RuntimeConfig load_config(const json& document) {
  if (document.is_null()) return {};
  // A JSON string is taken as an embedded document and parsed. The text overload refuses a string
  // result, so the nesting stops after one level.
  if (document.is_string()) return load_config(std::string_view(document.get_ref<const std::string&>()));
  if (!document.is_object()) throw RuntimeConfigError("配置文档必须是 JSON 对象");
  RuntimeConfig config;
  if (const auto it = document.find("model_engine"); it != document.end() && !it->is_null()) {
    config.model_engine = parse_engines(*it);
  }
  if (const auto it = document.find("model_download"); it != document.end() && !it->is_null()) {
    // An invalid section means that model download is not configured.
    if (auto download = parse_download(*it); download.is_valid()) config.model_download = std::move(download);
  }
  if (const auto it = document.find("client"); it != document.end() && !it->is_null()) {
    try {
      config.client = parse_client_config(*it);
    } catch (const ClientConfigError& error) {
      throw RuntimeConfigError(error.what());
    }
  }
  return config;
}

RuntimeConfig load_config(std::string_view document) {
  // Whitespace-only text counts as an absent document.
  if (document.find_first_not_of(" \t\r\n") == std::string_view::npos) return {};
  json parsed;
  try {
    parsed = common::parse_json(document, common::kMaxJsonDepth, kMaxDocumentBytes);
  } catch (const json::exception& error) {
    throw RuntimeConfigError(std::string("配置文档不是合法的 JSON: ") + error.what());
  }
  // Stops a document that is itself a JSON string from bouncing between the two overloads forever.
  if (parsed.is_string()) throw RuntimeConfigError("配置文档必须是 JSON 对象");
  return load_config(parsed);
}

RuntimeConfig load_config_file(const fs::path& path) {
  const int fd = common::open_regular_file(path, kMaxDocumentBytes);
  if (fd < 0) {
    // Only a missing file counts as absent. Any other open failure, including a file over
    // kMaxDocumentBytes, is an error.
    if (errno == ENOENT) return {};
    throw RuntimeConfigError("无法读取配置文档 " + path.string() + ": " + std::generic_category().message(errno));
  }
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return load_config(std::string_view(text));
}

// A relative path resolves against the current working directory. Only a bare "~" or "~/..." is
// expanded; "~user" is not.
fs::path expand_path(std::string_view path) {
  fs::path expanded;
  if (path == "~") {
    expanded = common::home_dir();
  } else if (path.starts_with("~/")) {
    expanded = common::home_dir() / std::string(path.substr(2));
  } else {
    expanded = std::string(path);
  }
  fs::path normal = fs::absolute(expanded).lexically_normal();
  // "/models/" and "/models" name one directory; joins and comparisons need one spelling.
  if (normal.has_relative_path() && normal.filename().empty()) normal = normal.parent_path();
  return normal;
}

}  // namespace corvane::local_runtime
