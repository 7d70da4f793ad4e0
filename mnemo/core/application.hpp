#pragma once
// The engine application: builds every component and job from one configuration, starts them in
// dependency order, runs jobs by name and closes everything in reverse.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mnemo/core/base_component.hpp"
#include "mnemo/core/base_job.hpp"
#include "mnemo/core/base_service.hpp"

namespace mnemo {

// The validated top-level configuration.
struct ApplicationConfig {
  std::string app_name = "Mnemo";
  std::string workspace_dir = ".mnemo";
  std::string metadata_dir = "metadata";
  std::string session_dir = "session";
  std::string mem_session_dir = "mem_session";
  std::string resource_dir = "resource";
  std::string daily_dir = "daily";
  std::string digest_dir = "digest";
  bool enable_logo = true;
  std::optional<std::string> timezone = std::string("Asia/Shanghai");
  std::string language;
  bool log_to_console = true;
  bool log_to_file = true;
  long long thread_pool_max_workers = 0;
  JsonValue raw;  // the whole configuration as given (mcp_servers, service, jobs, components, ...)

  // Throws std::invalid_argument naming the field for a wrongly typed value or an unknown component type.
  static ApplicationConfig from_json(const nlohmann::json& config);
};

// Shared by reference with every component and step of one application.
struct ApplicationContext {
  ApplicationConfig app_config;
  std::filesystem::path workspace_path;  // absolute
  std::shared_ptr<BaseService> service;
  std::map<ComponentEnum, std::map<std::string, std::shared_ptr<BaseComponent>>> components;
  std::map<std::string, std::shared_ptr<BaseJob>> jobs;
  std::vector<std::string> job_order;  // configuration order
  // False when another process holds the workspace's writer lock (metadata/.lock): components then
  // index in memory only and never write state files. Set before any component starts.
  bool state_writable = true;
  // When the application began starting. A watcher treats files changed since then as changed, so
  // a note written between the start-up scan and the watcher's first look is not missed.
  std::chrono::system_clock::time_point started_at{};

  BaseComponent* find_component(ComponentEnum type, const std::string& name) const;

  // Process-wide objects of the application (search tool contexts, ...), made once per key.
  template <class T>
  std::shared_ptr<T> shared_object(const std::string& key, const std::function<std::shared_ptr<T>()>& make) {
    std::lock_guard lock(objects_mutex_);
    auto& slot = objects_[key];
    if (!slot) slot = make();
    return std::static_pointer_cast<T>(slot);
  }

 private:
  std::mutex objects_mutex_;  // guards objects_
  std::map<std::string, std::shared_ptr<void>> objects_;
};

class Application : public BaseComponent {
 public:
  // Validates `config` (the resolved configuration), creates the workspace directories and builds
  // every object; starts nothing. Throws std::runtime_error with the engine's messages.
  explicit Application(const nlohmann::json& config);
  ~Application() override;

  const ApplicationConfig& config() const { return context_.app_config; }
  ApplicationContext& context() { return context_; }

  // Sets attributes of one live component in order; throws on an unknown type, component or attribute
  // (attributes set before the failing one stay set).
  BaseComponent& update_component(std::string_view type, const std::string& name,
                                  const std::vector<std::pair<std::string, JsonValue>>& attributes);
  // Runs a job once; throws "Job '{name}' not found". A stream job's chunks are collected into the answer.
  Response run_job(const std::string& name, const nlohmann::json& arguments);
  // Runs a job with a stream: `sink` gets each chunk, ending with `done`; returning false stops early.
  void run_stream_job(const std::string& name, const nlohmann::json& arguments,
                      const std::function<bool(const StreamChunk&)>& sink);
  int run_app();

  // The component start order (for tests and diagnostics); throws on a missing dependency or a cycle.
  std::vector<BaseComponent*> component_start_order() const;

 protected:
  void start_impl() override;
  void close_impl() override;

 private:
  void close_started();

  void lock_workspace();
  void unlock_workspace();

  ApplicationContext context_;
  int lock_fd_ = -1;                     // the flock on metadata/.lock while started
  std::vector<BaseComponent*> started_;  // in start order; guarded by the lifecycle lock
};

// The engine facade.
class Mnemo final : public Application {
 public:
  using Application::Application;
};

}  // namespace mnemo
