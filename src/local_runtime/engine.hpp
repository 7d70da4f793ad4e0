#pragma once
// The local inference engines: a vendor-controlled Ollama service, LM Studio driven through its
// `lms` program, and a vLLM server managed elsewhere. Every operation answers an OpResult.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "src/local_runtime/runtime_config.hpp"

namespace corvane::local_runtime {

using ProgressCallback = std::function<void(std::int64_t downloaded, std::int64_t total)>;

// Time limits of the engines' outside calls; tests shrink them.
struct EngineSettings {
  std::chrono::milliseconds health_timeout{3000};
  std::chrono::milliseconds daemon_status_timeout{10000};
  std::chrono::milliseconds daemon_up_timeout{30000};
  std::chrono::milliseconds daemon_up_after_install{120000};
  std::chrono::milliseconds server_stop_timeout{60000};
  std::chrono::milliseconds ps_timeout{30000};
  std::chrono::milliseconds load_timeout{120000};
  std::chrono::milliseconds unload_timeout{60000};
  std::chrono::milliseconds server_start_pause{2000};
  std::chrono::milliseconds llmster_ready_timeout{600000};
  std::chrono::milliseconds connect_timeout{30000};
  std::chrono::seconds package_stall_timeout{600};
  const std::atomic<bool>* cancel = nullptr;  // ends an installation's download and waits
};

class EngineManager {
 public:
  virtual ~EngineManager() = default;
  // "Ollama", "LMStudio" or "VLLM".
  virtual std::string name() const = 0;
  virtual OpResult install(const ProgressCallback& on_progress) = 0;
  virtual OpResult detect() = 0;
  virtual OpResult start() = 0;
  virtual OpResult stop() = 0;
  virtual OpResult status() = 0;
  virtual OpResult remove() = 0;
};

// The vendor's managed control library of the Ollama service. Both calls throw std::exception
// with the text to report.
class OllamaVendorBridge {
 public:
  virtual ~OllamaVendorBridge() = default;
  // `Startup2(model)`: the task's JSON result text.
  virtual std::string startup2(const std::string& model) = 0;
  // `Cleanup2()`.
  virtual void cleanup2() = 0;
};

// The bridge of this platform; the library exists only on the vendor's Windows machines, so here
// every call fails with the loading error.
std::unique_ptr<OllamaVendorBridge> make_platform_ollama_bridge();

// The active engine of the configuration; throws RuntimeConfigError when none is configured.
std::unique_ptr<EngineManager> create_engine(const std::optional<ModelEngineConfig>& engines,
                                             const EngineSettings& settings = {},
                                             std::unique_ptr<OllamaVendorBridge> bridge = nullptr);

// GET http://localhost:<port><path>: anything but a connection failure or an error status.
bool health_check(std::int64_t port, const std::string& path, std::chrono::milliseconds timeout);

// Adds `bin_dir` to the user's start-up files (once, marked "# lmstudio-bin"); never changes this
// process's environment. A directory that a shell would expand is refused (false).
bool add_to_path(const std::filesystem::path& bin_dir);

}  // namespace corvane::local_runtime
