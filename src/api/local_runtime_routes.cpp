// The local runtime over HTTP. Every request reads the configuration document afresh; installs run
// as jobs that a second request attaches to and that outlive a client that leaves.
#include "src/api/local_runtime_routes.hpp"

#include <nlohmann/json.hpp>

#include "common/json_util.hpp"
#include "common/strings.hpp"
#include "src/local_runtime/model_manager.hpp"

namespace corvane::api {
namespace {

namespace lr = local_runtime;
using nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// Upper bound on each wait in relay(), so the loop rechecks sink.stopping() and keep-alives at
// least this often even when the job does not change.
constexpr std::chrono::milliseconds kStopCheck{200};

// Reads the configuration from the settings' path, or from the default path when none is set. A
// RuntimeConfigError becomes an HTTP 500 that carries its message.
lr::RuntimeConfig load(const LocalRuntimeRouteSettings& settings) {
  try {
    return lr::load_config_file(settings.config_path ? *settings.config_path : lr::local_runtime_config_path());
  } catch (const lr::RuntimeConfigError& error) {
    throw HttpError(500, std::string(error.what()));
  }
}

std::unique_ptr<lr::EngineManager> engine_of(const lr::RuntimeConfig& config, const lr::EngineSettings& settings) {
  try {
    return lr::create_engine(config.model_engine, settings);
  } catch (const lr::RuntimeConfigError& error) {
    throw HttpError(500, std::string(error.what()));
  }
}

// Every operation answers 200 and reports failure in `success` and `msg`. `data` is the status
// object when the result has one, else the running model name, else null.
ApiResponse answer(const lr::OpResult& result) {
  ordered_json data = nullptr;
  if (result.status) {
    data = {{"installed", result.status->installed},
            {"running", result.status->running},
            {"version", result.status->version},
            {"error", result.status->error}};
  } else if (result.running_model) {
    data = {{"runningModel", *result.running_model}};
  }
  return ApiResponse::json(200, {{"success", result.success}, {"msg", result.msg}, {"data", data}});
}

// Compares only the media type before any ';' parameters, trimmed and lowercased. For example,
// "Application/JSON; charset=utf-8" passes, and so does any application/...+json type.
bool is_json_type(const std::string& value) {
  const std::string type = common::to_lower_ascii(common::trim(value.substr(0, value.find(';'))));
  return type == "application/json" || (type.starts_with("application/") && type.ends_with("+json"));
}

// The install route's optional body: JSON when present, with an optional flag `force`.
bool force_of(const ApiRequest& request) {
  // An empty or whitespace-only body means no options: force stays false and Content-Type is not
  // checked.
  if (request.body.find_first_not_of(" \t\r\n") == std::string::npos) return false;
  if (!is_json_type(request.header("content-type").value_or(""))) {
    throw HttpError(415, "Content-Type must be application/json.");
  }
  const auto body = common::parse_json_or_discarded(request.body);
  if (body.is_discarded() || !body.is_object()) {
    throw validation_error({"body"}, "Input should be a valid dictionary", "dict_type");
  }
  const auto it = body.find("force");
  // A missing or null `force` counts as false; any other non-boolean value is a validation error.
  if (it == body.end() || it->is_null()) return false;
  if (!it->is_boolean()) throw validation_error({"body", "force"}, "Input should be a valid boolean", "bool_type");
  return it->get<bool>();
}

// Keys model jobs by download folder. Installs against the same folder map to the same key, and
// the cancel, remove and clean-cache routes look the job up by this key.
std::string model_key(const lr::ModelManager& manager) {
  return "model:" + manager.download_dir().string();
}

// Relays one job to one client until the job ends, the client leaves or the server stops. The job
// runs on regardless. `prefix` is "model_install_" or "engine_install_".
void relay(EventSink& sink, const lr::InstallJob& job, const std::string& prefix, bool engine,
           const LocalRuntimeRouteSettings& settings) {
  // Every event carries its name a second time as `type`, placed ahead of the other fields.
  const auto send = [&](const std::string& kind, ordered_json fields) {
    ordered_json event = {{"type", prefix + kind}};
    for (auto& [key, value] : fields.items()) event[key] = std::move(value);
    return sink.send_named(prefix + kind, event);
  };
  const auto progress = [&](std::int64_t downloaded, std::int64_t total) {
    return send("progress", {{"downloaded_bytes", downloaded}, {"total_bytes", total}});
  };
  // These flags belong to this one client. A client that attaches after the job has started still
  // gets its own start event on the first round.
  bool sent_start = false;
  bool sent_final = false;
  std::int64_t last_sent = -1;
  std::uint64_t seen = 0;
  auto next_tick = Clock::now();
  auto last_write = Clock::now();
  for (;;) {
    const lr::JobView view = job.view();
    bool ok = true;
    if (view.started && !sent_start) {
      ok = send("start", {{"total_bytes", view.start_total}, {engine ? "engine_name" : "model_name", view.name}});
      sent_start = true;
      last_write = Clock::now();
    }
    // Progress goes out at most once per progress_interval and stops once the download or the job
    // is done. Models send only when the byte count moved; engines send whenever the job has
    // reported any progress.
    if (ok && sent_start && !view.finished && !view.download_done && Clock::now() >= next_tick) {
      if (engine ? view.progress_seen : view.downloaded != last_sent) {
        ok = progress(view.downloaded, view.total);
        last_sent = view.downloaded;
        last_write = Clock::now();
      }
      next_tick = Clock::now() + settings.progress_interval;
    }
    // Models get one final progress event at 100% of the announced total when the download ends,
    // before deploy runs. Example: start_total 1000 with 600 last sent sends 1000/1000, so the
    // client's bar completes.
    if (ok && !engine && view.download_done && !sent_final) {
      ok = progress(view.start_total, view.start_total);
      sent_final = true;
    }
    // A finished job always ends the relay, whatever its send results. An empty failure message is
    // replaced by a default text.
    if (ok && view.finished) {
      if (!view.success) {
        send("error", {{"message", view.message.empty() ? "安装失败" : view.message}});
      } else if (engine) {
        if (view.progress_seen) progress(view.total, view.total);
        send("done", {{"msg", view.message}});
      } else {
        send("done", {{"msg", view.message}, {"data", nullptr}});
      }
      return;
    }
    // A failed write or a stopping server ends only this relay; the job itself keeps running.
    if (!ok || sink.stopping()) return;
    const auto now = Clock::now();
    // A keep-alive is sent only after keep_alive_interval has passed with no other write.
    if (now - last_write >= settings.keep_alive_interval) {
      if (!sink.keep_alive()) return;
      last_write = now;
    }
    // Waits for a job change or the next progress tick, but at least 1 ms and at most kStopCheck.
    // A tick that is already due therefore cannot spin the loop, and a stopping server is noticed
    // within 200 ms.
    const auto until_tick = std::chrono::duration_cast<std::chrono::milliseconds>(next_tick - now);
    job.wait_change(seen, std::clamp(until_tick, std::chrono::milliseconds(1), kStopCheck));
  }
}

void run_model_job(lr::InstallJob& job, const lr::ModelDownloadConfig& config, bool force,
                   lr::DownloadSettings download) {
  // The job's cancel flag goes to the manifest fetch and the download, so the cancel route can
  // reach them.
  download.cancel = &job.cancel_flag();
  lr::Manifest manifest;
  // A failure in name or manifest checks finishes the job before mark_started, so clients get an
  // error event without any start event.
  try {
    lr::check_model_name(config.name);
    manifest = lr::fetch_manifest(config.manifest, download);
    lr::check_manifest(manifest, config.name);
  } catch (const std::exception& error) {
    job.finish(false, error.what());
    return;
  }
  // The tracker is set to 0 of the manifest's total before the start is published, so the first
  // progress read matches the start event.
  job.tracker().set(0, manifest.meta.total_size);
  job.mark_started(manifest.meta.total_size, config.name);
  const auto downloaded = lr::download(config.manifest, config.cache_dir, config.name, &job.tracker(), download);
  if (!downloaded.success) {
    job.finish(false, downloaded.msg);
    return;
  }
  // Marked between download and deploy: relay then sends its final full progress, and deployment
  // runs without further progress events.
  job.mark_download_done();
  const auto deployed = lr::deploy(config.cache_dir, config.models_dir, config.name, force);
  job.finish(deployed.success, deployed.msg);
}

ApiResponse model_install(lr::InstallJobs& jobs, const LocalRuntimeRouteSettings& settings, const ApiRequest& request) {
  // The body is checked before the configuration is read, so a bad body fails with 415 or a
  // validation error whatever the configuration holds.
  const bool force = force_of(request);
  const auto config = load(settings);
  const lr::ModelManager manager(config.model_download, config.client);
  // With downloads disabled, the stream sends a single done event with null data and no job is
  // created.
  if (!manager.enabled()) {
    return ApiResponse::event_stream([](EventSink& sink) {
      sink.send_named("model_install_done",
                      {{"type", "model_install_done"}, {"msg", "模型下载未配置，跳过安装"}, {"data", nullptr}});
    });
  }
  // The job function captures the download configuration, the force flag and the download settings
  // by value, so it does not depend on this request's objects.
  auto job = jobs.attach_or_start(model_key(manager),
                                  [download = *manager.download_config(), force, settings = settings.download](
                                      lr::InstallJob& job) { run_model_job(job, download, force, settings); });
  return ApiResponse::event_stream(
      [job, settings](EventSink& sink) { relay(sink, *job, "model_install_", false, settings); });
}

// The engine manager built here only supplies the name for the job key. The job builds its own
// manager from its copy of the configuration, with the job's cancel flag set.
ApiResponse engine_install(lr::InstallJobs& jobs, const LocalRuntimeRouteSettings& settings) {
  const auto config = load(settings);
  const std::string name = engine_of(config, settings.engine)->name();
  auto job = jobs.attach_or_start("engine:" + name, [config, name, settings = settings.engine](lr::InstallJob& job) {
    // Engine installs have no known total at start, so the start event announces 0 bytes.
    job.mark_started(0, name);
    lr::EngineSettings own = settings;
    own.cancel = &job.cancel_flag();
    auto engine = lr::create_engine(config.model_engine, own);
    const auto result =
        engine->install([&job](std::int64_t downloaded, std::int64_t total) { job.set_progress(downloaded, total); });
    job.finish(result.success, result.msg);
  });
  return ApiResponse::event_stream(
      [job, settings](EventSink& sink) { relay(sink, *job, "engine_install_", true, settings); });
}

// A model operation that must not run while the model installs.
lr::OpResult unless_installing(lr::InstallJobs& jobs, const lr::ModelManager& manager,
                               lr::OpResult (lr::ModelManager::*operation)() const) {
  // Refuses with kModelInstalling while a model job for the same download folder runs. A disabled
  // manager runs the operation directly.
  if (manager.enabled() && jobs.running(model_key(manager))) return lr::OpResult::fail(lr::kModelInstalling);
  return (manager.*operation)();
}

}  // namespace

// Every route is local-only and gets the /local-runtime prefix. Handlers capture `settings` by
// value and `jobs` by reference.
std::vector<ApiRoute> local_runtime_routes(lr::InstallJobs& jobs, LocalRuntimeRouteSettings settings) {
  std::vector<ApiRoute> routes;
  const auto add = [&](const char* method, const std::string& path, const char* summary,
                       std::function<ApiResponse(const ApiRequest&)> handler) {
    routes.push_back(
        {method, LOCAL_RUNTIME_PREFIX + path, summary, false, RouteGuard::local_only, true, std::move(handler)});
  };
  // Wraps a ModelManager operation so that each request loads the configuration afresh and builds
  // a new manager.
  const auto model = [settings](lr::OpResult (lr::ModelManager::*operation)() const) {
    return [settings, operation](const ApiRequest&) {
      const auto config = load(settings);
      return answer((lr::ModelManager(config.model_download, config.client).*operation)());
    };
  };
  const auto engine = [settings](lr::OpResult (lr::EngineManager::*operation)()) {
    return [settings, operation](const ApiRequest&) {
      const auto config = load(settings);
      return answer((engine_of(config, settings.engine).get()->*operation)());
    };
  };
  add("POST", "/model/install", "下载并部署模型（SSE 流式进度）",
      [&jobs, settings](const ApiRequest& request) { return model_install(jobs, settings, request); });
  add("POST", "/model/install/cancel", "取消正在进行的模型安装", [&jobs, settings](const ApiRequest&) {
    const auto config = load(settings);
    const lr::ModelManager manager(config.model_download, config.client);
    // Only a running model job can be cancelled. Otherwise the answer is a failure, still with
    // status 200.
    const auto job = manager.enabled() ? jobs.running(model_key(manager)) : nullptr;
    if (!job) return answer(lr::OpResult::fail("没有正在进行的模型安装"));
    job->cancel();
    return answer(lr::OpResult::ok("已取消"));
  });
  add("POST", "/model/detect", "检测模型是否已部署", model(&lr::ModelManager::detect));
  add("POST", "/model/remove", "删除已部署的模型", [&jobs, settings](const ApiRequest&) {
    const auto config = load(settings);
    return answer(
        unless_installing(jobs, lr::ModelManager(config.model_download, config.client), &lr::ModelManager::remove));
  });
  add("POST", "/model/clean-cache", "清理模型下载缓存", [&jobs, settings](const ApiRequest&) {
    const auto config = load(settings);
    return answer(unless_installing(jobs, lr::ModelManager(config.model_download, config.client),
                                    &lr::ModelManager::clean_cache));
  });
  add("POST", "/model/has-cache", "检查下载缓存是否存在", model(&lr::ModelManager::has_cache));
  add("POST", "/model/status", "检测模型推理服务是否可用", [settings](const ApiRequest&) {
    const auto config = load(settings);
    return answer(lr::ModelManager(config.model_download, config.client).status(settings.probe_timeout));
  });
  add("POST", "/engine/install", "安装推理引擎（SSE 流式进度）",
      [&jobs, settings](const ApiRequest&) { return engine_install(jobs, settings); });
  add("POST", "/engine/detect", "检测引擎安装状态", engine(&lr::EngineManager::detect));
  add("POST", "/engine/start", "启动引擎服务", engine(&lr::EngineManager::start));
  add("POST", "/engine/stop", "停止引擎服务", engine(&lr::EngineManager::stop));
  add("GET", "/engine/status", "查询引擎运行状态", engine(&lr::EngineManager::status));
  add("POST", "/engine/remove", "卸载引擎", [&jobs, settings](const ApiRequest&) {
    const auto config = load(settings);
    auto engine = engine_of(config, settings.engine);
    // Removal is refused while an install job for an engine of the same name is running.
    if (jobs.running("engine:" + engine->name())) return answer(lr::OpResult::fail("引擎正在安装中"));
    return answer(engine->remove());
  });
  return routes;
}

}  // namespace corvane::api
