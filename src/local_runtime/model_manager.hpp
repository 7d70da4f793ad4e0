#pragma once
// The model's install, detect, remove, cache and availability operations over the download
// machinery, as the routes call them.
#include <chrono>
#include <filesystem>
#include <optional>

#include "src/local_runtime/download.hpp"
#include "src/local_runtime/runtime_config.hpp"

namespace corvane::local_runtime {

// Disabled (every operation succeeds at once with its own text) without a valid download section.
class ModelManager {
 public:
  ModelManager(std::optional<ModelDownloadConfig> download, std::optional<ClientConfig> client);

  bool enabled() const { return download_.has_value(); }
  const std::optional<ModelDownloadConfig>& download_config() const { return download_; }
  // The download directory; only when enabled.
  std::filesystem::path download_dir() const;

  OpResult install(bool force, ProgressTracker* tracker = nullptr, const DownloadSettings& settings = {});
  OpResult detect() const;
  // Both refuse with "模型正在安装中" while a download or deploy holds the model's directory.
  OpResult remove() const;
  OpResult clean_cache() const;
  OpResult has_cache() const;
  // POSTs a one-token chat completion to the client endpoint.
  OpResult status(std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;

 private:
  std::optional<ModelDownloadConfig> download_;
  std::optional<ClientConfig> client_;
};

// The text of a model operation refused because an install holds the model.
inline constexpr const char* kModelInstalling = "模型正在安装中";

}  // namespace corvane::local_runtime
