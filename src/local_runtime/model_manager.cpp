/*
 * ModelManager routes each model operation to the download layer, using the stored download
 * section, and probes the client endpoint for status. The constructor drops a download section
 * that fails is_valid, so every download operation first checks enabled() and, when it is off,
 * returns success with a skip text. remove, clean_cache and has_cache reject a model name that is
 * not a safe path component before any path is built from it. remove also refuses while an install
 * lock is held on the download directory. install deploys only when the download succeeded.
 */
#include "src/local_runtime/model_manager.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "common/http_client.hpp"
#include "common/json_util.hpp"
#include "common/strings.hpp"

namespace corvane::local_runtime {
namespace {

namespace fs = std::filesystem;

// A one-token answer is small; a larger body is not read to the end.
constexpr std::size_t kMaxProbeBody = 4u << 20;

// True only when the path is a real directory and its lock cannot be taken here. A symlink, a
// missing directory or a lock attempt that throws all read as not held.
bool install_holds(const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(dir, ec))) return false;
  try {
    return !InstallLock::try_acquire(dir).has_value();
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

ModelManager::ModelManager(std::optional<ModelDownloadConfig> download, std::optional<ClientConfig> client)
    : client_(std::move(client)) {
  if (download && download->is_valid()) download_ = std::move(download);
}

// Dereferences download_ without a check, so callers test enabled() first.
fs::path ModelManager::download_dir() const {
  return local_runtime::download_dir(download_->cache_dir, download_->name);
}

OpResult ModelManager::install(bool force, ProgressTracker* tracker, const DownloadSettings& settings) {
  // A disabled manager reports success, so callers cannot tell a skip from an install by `success`
  // alone.
  if (!enabled()) return OpResult::ok("模型下载未配置，跳过安装");
  auto downloaded = download(download_->manifest, download_->cache_dir, download_->name, tracker, settings);
  if (!downloaded.success) return downloaded;
  return deploy(download_->cache_dir, download_->models_dir, download_->name, force);
}

OpResult ModelManager::detect() const {
  if (!enabled()) return OpResult::ok("模型下载未配置，无需检测");
  return check_model_deployed(download_->models_dir, download_->name);
}

OpResult ModelManager::remove() const {
  if (!enabled()) return OpResult::ok("模型下载未配置，无需删除");
  if (!is_safe_component(download_->name)) return OpResult::fail("模型名称无效: " + download_->name);
  if (install_holds(download_dir())) return OpResult::fail(kModelInstalling);
  return delete_deployed_model(download_->models_dir, download_->name);
}

OpResult ModelManager::clean_cache() const {
  if (!enabled()) return OpResult::ok("模型下载未配置，无需清理缓存");
  // A name like ".." would make the cache's parent the directory to delete.
  if (!is_safe_component(download_->name)) return OpResult::fail("模型名称无效: " + download_->name);
  return clean_download_cache(download_dir());
}

OpResult ModelManager::has_cache() const {
  if (!enabled()) return OpResult::ok("模型下载未配置，无缓存");
  if (!is_safe_component(download_->name)) return OpResult::fail("模型名称无效: " + download_->name);
  return check_download_exists(download_dir());
}

// Success means HTTP 200 with a body that parses as JSON. What the model answered is not checked.
OpResult ModelManager::status(std::chrono::milliseconds timeout) const {
  if (!client_) return OpResult::ok("客户端未配置，跳过模型状态检测");
  common::HttpRequest request;
  request.method = "POST";
  request.url = client_->base_url + "/chat/completions";
  request.web_only = true;
  request.total_timeout = timeout;
  request.connect_timeout = timeout;
  request.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  // Configured headers replace the built-in ones case-insensitively. For example, "content-type"
  // removes "Content-Type", and a later duplicate also replaces an earlier one.
  for (const auto& [name, value] : client_->header) {
    const auto same = [&](const auto& header) {
      return common::to_lower_ascii(header.first) == common::to_lower_ascii(name);
    };
    std::erase_if(request.headers, same);
    request.headers.emplace_back(name, value);
  }
  const nlohmann::json body = {{"model", client_->model},
                               {"messages", {{{"role", "user"}, {"content", "hi"}}}},
                               {"stream", false},
                               {"max_tokens", 1},
                               {"temperature", 0}};
  request.body = common::dump_json(body);
  std::string answer;
  bool too_big = false;
  common::HttpCallbacks callbacks;
  callbacks.on_data = [&](std::string_view chunk) {
    // Aborting leaves too_big set, so the error from the aborted transfer is reported as an
    // invalid response rather than as the model being unavailable.
    if (answer.size() + chunk.size() > kMaxProbeBody) {
      too_big = true;
      return false;
    }
    answer.append(chunk);
    return true;
  };
  long code = 0;
  try {
    code = common::http_send(request, callbacks).status;
  } catch (const common::HttpError& error) {
    if (too_big) return OpResult::fail("模型返回非法响应格式");
    // curl's text names the address and the failure, never the request's headers.
    return OpResult::fail(std::string("模型不可用: ") + error.what());
  }
  if (code != 200) return OpResult::fail(fmt::format("模型不可用: HTTP {}", code));
  if (answer.empty()) return OpResult::fail("模型未返回响应数据");
  // Malformed text gives a discarded value instead of an exception.
  if (common::parse_json_or_discarded(answer).is_discarded()) return OpResult::fail("模型返回非法响应格式");
  return OpResult::ok("模型可用");
}

}  // namespace corvane::local_runtime
