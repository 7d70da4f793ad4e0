#pragma once
// The /local-runtime routes: model install (a stream), detect, remove, cache and availability;
// engine install (a stream), detect, start, stop, status and remove.
#include <chrono>
#include <filesystem>
#include <optional>
#include <vector>

#include "src/api/api_routes.hpp"
#include "src/local_runtime/download.hpp"
#include "src/local_runtime/engine.hpp"
#include "src/local_runtime/install_jobs.hpp"

namespace corvane::api {

inline constexpr const char* LOCAL_RUNTIME_PREFIX = "/local-runtime";
inline constexpr const char* LOCAL_RUNTIME_TAG = "Local Runtime";

// Waits and limits of the routes; the defaults are the product's, tests shrink them.
struct LocalRuntimeRouteSettings {
  // The configuration document; unset: local_runtime_config_path(), read afresh on every request.
  std::optional<std::filesystem::path> config_path;
  std::chrono::milliseconds progress_interval{5000};
  std::chrono::milliseconds keep_alive_interval{1000};
  std::chrono::milliseconds probe_timeout{60000};
  local_runtime::DownloadSettings download;
  local_runtime::EngineSettings engine;
};

// `jobs` owns the installs the routes start; it must outlive the routes.
std::vector<ApiRoute> local_runtime_routes(local_runtime::InstallJobs& jobs, LocalRuntimeRouteSettings settings = {});

}  // namespace corvane::api
