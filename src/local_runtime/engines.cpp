// The Ollama and vLLM engines, the engine factory and the health check.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "common/http_client.hpp"
#include "common/json_util.hpp"
#include "src/local_runtime/engine.hpp"
#include "src/local_runtime/lmstudio_engine.hpp"

namespace corvane::local_runtime {
namespace {

// Builds the status of an engine this program never installs: installed is always true, the
// version comes from the configuration and the last field is left empty.
EngineStatus preinstalled(const std::string& version, bool running) {
  return {true, running, version, ""};
}

// Attaches an engine status to a result, so status() reports the same status whether the health
// check passed or failed.
OpResult with_status(OpResult result, EngineStatus status) {
  result.status = std::move(status);
  return result;
}

// Bridge used on this platform: both calls throw, so OllamaEngine::start and stop turn every
// attempt into a failed result carrying kLoadError's text.
class LinuxOllamaBridge final : public OllamaVendorBridge {
 public:
  std::string startup2(const std::string&) override { throw std::runtime_error(kLoadError); }
  void cleanup2() override { throw std::runtime_error(kLoadError); }

 private:
  static constexpr const char* kLoadError = "无法加载 Tessera 库: C:\\Program Files\\Quillmark\\Tessera\\Ollama.dll";
};

class OllamaEngine final : public EngineManager {
 public:
  OllamaEngine(OllamaConfig config, EngineSettings settings, std::unique_ptr<OllamaVendorBridge> bridge)
      : config_(std::move(config)),
        settings_(settings),
        bridge_(std::move(bridge)),
        running_model_(config_.running_model) {}

  std::string name() const override { return "Ollama"; }
  OpResult install(const ProgressCallback&) override { return OpResult::ok("Tessera 引擎由系统预装，无需安装"); }
  OpResult detect() override { return OpResult::ok("Tessera 引擎已安装"); }

  // Starts the service through the bridge with the current model and reads its JSON answer; any
  // exception from the bridge or the parser becomes a failed result with the exception's text.
  OpResult start() override {
    // Without a model the bridge is not called at all.
    if (running_model_.empty()) return OpResult::fail("未配置运行模型");
    try {
      const std::string text = bridge_->startup2(running_model_);
      if (text.empty()) return OpResult::fail("Tessera Startup2 返回为空。");
      const nlohmann::json answer = common::parse_json(text);
      const auto field = [&](const char* key) {
        return answer.is_object() && answer.contains(key) ? answer.at(key) : nlohmann::json();
      };
      const nlohmann::json code = field("code");
      const nlohmann::json msg = field("msg");
      // A missing or non-integer code counts as -1, so an answer without "code" is a failure; for
      // example {"code":0,"runningModel":"m1"} succeeds and makes "m1" the running model, while
      // {"code":3,"msg":"busy"} fails as "code=3: busy".
      const std::int64_t code_value = code.is_number_integer() ? code.get<std::int64_t>() : -1;
      if (code_value != 0) {
        const std::string text_msg = msg.is_null() ? "未知错误" : msg.is_string() ? msg.get<std::string>() : msg.dump();
        return OpResult::fail(
            fmt::format("Tessera 启动失败 (code={}): {}", code.is_null() ? "-1" : code.dump(), text_msg));
      }
      const nlohmann::json model = field("runningModel");
      // The model the service reports replaces the configured one, so a later start() asks for it;
      // a non-string value is kept as its JSON text and null clears it.
      running_model_ = model.is_string() ? model.get<std::string>() : model.is_null() ? "" : model.dump();
      OpResult result = OpResult::ok("Tessera 已启动");
      result.running_model = running_model_;
      return result;
    } catch (const std::exception& error) {
      return OpResult::fail(error.what());
    }
  }

  OpResult stop() override {
    try {
      bridge_->cleanup2();
      return OpResult::ok("Tessera 已停止");
    } catch (const std::exception& error) {
      return OpResult::fail(error.what());
    }
  }

  // Running means the HTTP check of /api/tags on the configured port answered; the bridge is not
  // consulted here.
  OpResult status() override {
    const bool running = health_check(config_.port, "/api/tags", settings_.health_timeout);
    return with_status(running ? OpResult::ok("Tessera 运行中") : OpResult::fail("Tessera 未运行"),
                       preinstalled(config_.version, running));
  }

  OpResult remove() override { return OpResult::ok("Tessera 引擎由系统预装，不支持卸载"); }

 private:
  OllamaConfig config_;
  EngineSettings settings_;
  std::unique_ptr<OllamaVendorBridge> bridge_;
  std::string running_model_;
};

// The server runs outside this program: start and stop only report success, and only status()
// looks at the server, through /health.
class VLLMEngine final : public EngineManager {
 public:
  VLLMEngine(VLLMConfig config, EngineSettings settings) : config_(std::move(config)), settings_(settings) {}

  std::string name() const override { return "VLLM"; }
  OpResult install(const ProgressCallback&) override { return OpResult::ok("vLLM 引擎由系统预装，无需安装"); }
  OpResult detect() override { return OpResult::ok("vLLM 引擎已安装"); }
  OpResult start() override { return OpResult::ok("vLLM 已启动"); }
  OpResult stop() override { return OpResult::ok("vLLM 已停止"); }
  OpResult status() override {
    const bool running = health_check(config_.port, "/health", settings_.health_timeout);
    return with_status(running ? OpResult::ok("vLLM 运行中") : OpResult::fail("vLLM 未运行"),
                       preinstalled(config_.version, running));
  }
  OpResult remove() override { return OpResult::ok("vLLM 引擎由系统预装，不支持卸载"); }

 private:
  VLLMConfig config_;
  EngineSettings settings_;
};

}  // namespace

std::unique_ptr<OllamaVendorBridge> make_platform_ollama_bridge() {
  return std::make_unique<LinuxOllamaBridge>();
}

std::unique_ptr<EngineManager> create_engine(const std::optional<ModelEngineConfig>& engines,
                                             const EngineSettings& settings,
                                             std::unique_ptr<OllamaVendorBridge> bridge) {
  // The engine is built from the configuration section of the kind that active_engine reports; for
  // Ollama a bridge passed by the caller is used, else the platform bridge.
  switch (active_engine(engines)) {
    case EngineKind::ollama:
      return std::make_unique<OllamaEngine>(*engines->ollama, settings,
                                            bridge ? std::move(bridge) : make_platform_ollama_bridge());
    case EngineKind::lmstudio:
      return make_lmstudio_engine(*engines->lmstudio, settings);
    case EngineKind::vllm:
      return std::make_unique<VLLMEngine>(*engines->vllm, settings);
  }
  // Reached only when the switch returns nothing for the reported kind.
  throw RuntimeConfigError("model_engine 未配置任何引擎");
}

// Any HTTP answer below 400 counts as healthy, so a 302 passes while a 404 or 503 fails; a
// connection failure raised as HttpError counts as down.
bool health_check(std::int64_t port, const std::string& path, std::chrono::milliseconds timeout) {
  // Ports outside 1..65535 are refused without sending a request.
  if (port <= 0 || port > 65535) return false;
  common::HttpRequest request;
  request.url = fmt::format("http://localhost:{}{}", port, path);
  // The same limit bounds both connecting and the whole exchange.
  request.total_timeout = timeout;
  request.connect_timeout = timeout;
  common::HttpCallbacks callbacks;
  callbacks.on_data = [](std::string_view) { return true; };  // the body is not read
  try {
    return common::http_send(request, callbacks).status < 400;
  } catch (const common::HttpError&) {
    return false;
  }
}

}  // namespace corvane::local_runtime
