/*
 * Drives a headless engine through its `lms` program under a home directory: each operation runs
 * lms subcommands through run_lms with a timeout from EngineSettings, and status adds an HTTP
 * health check. Detection and status first need the daemon to report running, and start it with
 * `daemon up` when it reports not-running. Starting loads the configured model unless `ps --json`
 * already lists it, then launches `server start` detached and reaps it on a background thread.
 * Removal deletes the home only after refuse_removal finds a real directory holding the lms binary
 * or the installer's marker.
 */
#include "src/local_runtime/lmstudio_engine.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "common/env.hpp"
#include "common/json_util.hpp"
#include "common/process.hpp"
#include "common/subprocess.hpp"

namespace corvane::local_runtime {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

fs::path lms_path(const fs::path& home) {
  return home / "bin" / "lms";
}

bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// Prefers stderr as error text, falling back to stdout when stderr is empty.
const std::string& err_or_out(const LmsRun& run) {
  return run.err.empty() ? run.out : run.err;
}

// Whether `inner` is `outer` or lies above it (by path component).
bool is_same_or_ancestor(const fs::path& inner, const fs::path& outer) {
  // Compares component by component: inner "/home" and outer "/home/ann" match on "/" and "home"
  // and inner runs out first, so true; inner "/home/ann/x" gives false because outer runs out
  // first.
  auto a = inner.begin();
  auto b = outer.begin();
  for (; a != inner.end() && b != outer.end(); ++a, ++b) {
    if (*a != *b) return false;
  }
  return a == inner.end();
}

class LMStudioEngine final : public EngineManager {
 public:
  LMStudioEngine(LMStudioConfig config, EngineSettings settings)
      : config_(std::move(config)), settings_(settings), home_(lmstudio_home(config_)) {}

  std::string name() const override { return "LMStudio"; }

  // An empty artifact base URL fails before any download; otherwise install_lm_studio's exceptions
  // become the failure text.
  OpResult install(const ProgressCallback& on_progress) override {
    if (config_.artifact_base_url.empty()) return OpResult::fail("LM Studio 配置不完整");
    try {
      install_lm_studio(config_, settings_, on_progress);
      return OpResult::ok("LM Studio 安装完成");
    } catch (const std::exception& error) {
      return OpResult::fail(error.what());
    }
  }

  // Installed means the binary exists and the daemon is running or could be brought up, so this
  // call may start the daemon; the running flag stays false here.
  OpResult detect() override {
    if (lms_available(home_, settings_))
      return with({true, false, config_.version, ""}, OpResult::ok("LM Studio 已安装"));
    return with({false, false, "", ""}, OpResult::fail("LM Studio 未安装"));
  }

  OpResult start() override {
    try {
      // The model is loaded before the server starts and skipped when model_loaded already lists
      // it; a failed load returns before any server is launched.
      if (!config_.model.empty() && !model_loaded(config_.model)) {
        if (!is_file(lms_path(home_))) return OpResult::fail("LM Studio 未安装，无法加载模型");
        // The context length is passed as its decimal text.
        const auto run =
            run_lms(home_, {"load", config_.model, "--context-length", std::to_string(config_.context_length)},
                    settings_.load_timeout);
        if (run.exit_code != 0)
          return OpResult::fail(fmt::format("lms load 失败 (exit={}): {}", run.exit_code, err_or_out(run)));
      }
      // Checked again because the earlier check is skipped when no model is configured or it is
      // already loaded.
      if (!is_file(lms_path(home_))) return OpResult::fail("LM Studio 未安装，无法启动");
      start_server();
      return OpResult::ok("LM Studio 已启动");
    } catch (const std::exception& error) {
      return OpResult::fail(error.what());
    }
  }

  OpResult stop() override {
    try {
      // Each step runs only when the binary exists, so without it stop() still reports success.
      if (!config_.model.empty() && is_file(lms_path(home_))) {
        run_lms(home_, {"unload", config_.model},
                settings_.unload_timeout);  // a failed unload is no reason to keep the server
      }
      if (is_file(lms_path(home_))) run_lms(home_, {"server", "stop"}, settings_.server_stop_timeout);
      return OpResult::ok("LM Studio 已停止");
    } catch (const std::exception& error) {
      return OpResult::fail(error.what());
    }
  }

  OpResult status() override {
    // The port is probed only after the daemon is available; otherwise the status is reported as
    // not installed.
    if (!lms_available(home_, settings_)) return with({false, false, "", ""}, OpResult::fail("LM Studio 未安装"));
    const bool running = health_check(config_.port, "/models", settings_.health_timeout);
    return with({true, running, config_.version, ""},
                running ? OpResult::ok("LM Studio 运行中") : OpResult::fail("LM Studio 未运行"));
  }

  OpResult remove() override {
    // The refusal comes before the server stop, so a directory that is not recognised leaves a
    // running server untouched.
    if (const auto refusal = refuse_removal()) return OpResult::fail(*refusal);
    try {
      if (is_file(lms_path(home_))) run_lms(home_, {"server", "stop"}, settings_.server_stop_timeout);
    } catch (const std::exception&) {
      // The directory goes whether or not a server was stopped.
    }
    std::error_code ec;
    // When the home does not exist, removal reports success with nothing deleted.
    if (fs::exists(fs::symlink_status(home_, ec))) {
      fs::remove_all(home_, ec);
      if (ec) return OpResult::fail("删除 LM Studio 目录失败: " + ec.message());
    }
    return OpResult::ok("LM Studio 已卸载");
  }

 private:
  static OpResult with(EngineStatus status, OpResult result) {
    result.status = std::move(status);
    return result;
  }

  // Deleting a configured directory is only safe when it really is an LM Studio installation.
  std::optional<std::string> refuse_removal() const {
    // Refuses a symlink, a non-directory, the filesystem root, the user's home or any directory
    // above it, and a directory with neither the lms binary nor the marker file; a missing home is
    // no refusal, since there is nothing to delete.
    std::error_code ec;
    const auto state = fs::symlink_status(home_, ec);
    if (!fs::exists(state)) return std::nullopt;
    const std::string refusal = "拒绝删除: " + home_.string() + " 不是 LM Studio 目录";
    const fs::path user_home = fs::absolute(common::home_dir()).lexically_normal();
    if (fs::is_symlink(state) || !fs::is_directory(state)) return refusal;
    if (home_ == home_.root_path() || is_same_or_ancestor(home_, user_home)) return refusal;
    const bool has_lms = fs::is_regular_file(fs::symlink_status(lms_path(home_), ec));
    const bool has_marker = fs::is_regular_file(fs::symlink_status(home_ / kLmStudioMarker, ec));
    if (!has_lms && !has_marker) return refusal;
    return std::nullopt;
  }

  // Matches the model by substring in any of four identifier fields, so a configured "qwen"
  // matches a path ending in "qwen2-7b.gguf"; a missing binary, non-zero exit or non-array output
  // counts as not loaded, which makes start() attempt the load.
  bool model_loaded(const std::string& model) const {
    if (!is_file(lms_path(home_))) return false;
    const auto run = run_lms(home_, {"ps", "--json"}, settings_.ps_timeout);
    if (run.exit_code != 0) return false;
    const json list = common::parse_json_or_discarded(run.out);
    if (!list.is_array()) return false;
    for (const auto& item : list) {
      if (!item.is_object()) continue;
      for (const char* key : {"path", "modelKey", "identifier", "indexedModelIdentifier"}) {
        const auto it = item.find(key);
        if (it != item.end() && it->is_string() && it->get<std::string>().find(model) != std::string::npos) return true;
      }
    }
    return false;
  }

  // `lms server start` keeps running after its answer; nobody reads its output.
  void start_server() const {
    // One /dev/null descriptor serves all three standard streams and is closed after spawning on
    // both the success and the failure path.
    const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    common::SpawnOptions options;
    options.program = lms_path(home_).string();
    options.args = {"server", "start"};
    options.new_session = true;
    options.stdin_fd = options.stdout_fd = options.stderr_fd = null_fd;
    pid_t pid = -1;
    try {
      pid = common::spawn_process(options);
    } catch (...) {
      ::close(null_fd);
      throw;
    }
    ::close(null_fd);
    // The fixed pause gives the server time to come up before start() reports success.
    reap_in_background(pid);
    std::this_thread::sleep_for(settings_.server_start_pause);
  }

  LMStudioConfig config_;
  EngineSettings settings_;
  fs::path home_;
};

}  // namespace

// Retries waitpid only when a signal interrupts it; the thread is detached, so nothing waits for
// it.
void reap_in_background(pid_t pid) {
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

std::unique_ptr<EngineManager> make_lmstudio_engine(const LMStudioConfig& config, const EngineSettings& settings) {
  return std::make_unique<LMStudioEngine>(config, settings);
}

fs::path lmstudio_home(const LMStudioConfig& config) {
  if (!config.install_dir.empty()) return expand_path(config.install_dir);
  return expand_path("~/.lmstudio");
}

std::optional<fs::path> lmstudio_bin_dir(const fs::path& config_path) {
  try {
    const RuntimeConfig config = load_config_file(config_path);
    if (!config.model_engine || !config.model_engine->lmstudio) return std::nullopt;
    const fs::path home = lmstudio_home(*config.model_engine->lmstudio);
    // A ':' would split the entry into two directories of PATH, neither of them ours.
    if (home.string().find(':') != std::string::npos) return std::nullopt;
    std::error_code ec;
    if (!fs::is_directory(home / "bin", ec)) return std::nullopt;
    // The marker is checked with symlink_status, so a symlink named like the marker does not
    // count, while the binary check follows links.
    if (!is_file(lms_path(home)) && !fs::is_regular_file(fs::symlink_status(home / kLmStudioMarker, ec))) {
      return std::nullopt;
    }
    return home / "bin";
  } catch (const std::exception&) {
    // A chat never fails over the local runtime's document; the worker just keeps the server's PATH.
    return std::nullopt;
  }
}

// A std::system_error while launching leaves started false and exit_code -1; a run that started
// fills the exit code and both captured outputs.
LmsRun run_lms(const fs::path& home, const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
  common::SubprocessOptions options;
  options.argv = {lms_path(home).string()};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.env = common::environment_with();
  options.timeout = timeout;
  LmsRun run;
  try {
    const auto result = common::run_subprocess(options);
    run.started = true;
    run.timed_out = result.timed_out;
    run.exit_code = result.exit_code;
    run.out = result.out.text;
    run.err = result.err.text;
  } catch (const std::system_error&) {
    run.started = false;
  }
  return run;
}

// Yields the "status" string only when lms started, did not time out and printed a JSON object
// whose status is a string; the exit code is not checked, so {"status":"running"} gives "running"
// even from a failing run.
std::optional<std::string> lms_daemon_state(const fs::path& home, const EngineSettings& settings) {
  const auto run = run_lms(home, {"daemon", "status", "--json"}, settings.daemon_status_timeout);
  if (!run.started || run.timed_out) return std::nullopt;
  const json state = common::parse_json_or_discarded(run.out);
  if (!state.is_object() || !state.contains("status") || !state["status"].is_string()) return std::nullopt;
  return state["status"].get<std::string>();
}

// Throws a distinct text for each failure: not started, timed out, non-zero exit, output that is
// not JSON, or a status other than "running".
void lms_daemon_up(const fs::path& home, std::chrono::milliseconds timeout) {
  const auto run = run_lms(home, {"daemon", "up", "--json"}, timeout);
  if (!run.started) throw std::runtime_error("执行 lms daemon up 失败");
  if (run.timed_out) throw std::runtime_error("lms daemon up 超时");
  if (run.exit_code != 0) throw std::runtime_error("lms daemon up失败:\n" + err_or_out(run));
  const json state = common::parse_json_or_discarded(run.out);
  if (state.is_discarded()) throw std::runtime_error("lms daemon up 返回非法JSON:\n" + run.out);
  if (!state.is_object() || state.value("status", json()) != "running") {
    throw std::runtime_error("lms daemon 启动失败:\n" + common::dump_json(state));
  }
}

// Only a "not-running" answer leads to a daemon start; no answer or any other state counts as
// unavailable without trying `daemon up`.
bool lms_available(const fs::path& home, const EngineSettings& settings) {
  if (!is_file(lms_path(home))) return false;
  const auto state = lms_daemon_state(home, settings);
  if (state == "running") return true;
  if (state != "not-running") return false;
  try {
    lms_daemon_up(home, settings.daemon_up_timeout);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace corvane::local_runtime
