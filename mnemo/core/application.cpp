/*
 * Builds and runs the engine from a resolved configuration. ApplicationConfig::from_json validates
 * the top-level fields. The Application constructor creates the workspace directories and
 * instantiates the service, components and jobs through registry factories, chosen by each entry's
 * "backend". start_impl locks the workspace, starts components in dependency order and then jobs
 * in four groups, recording each started item in started_ so a failure or close can close them in
 * reverse. run_job and run_stream_job look jobs up by name and adapt stream jobs either to a whole
 * answer or to a caller's sink.
 */
#include "mnemo/core/application.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <queue>
#include <set>
#include <stdexcept>

#include "common/strings.hpp"
#include "mnemo/core/background_job.hpp"
#include "mnemo/core/registry.hpp"

namespace mnemo {
namespace {

// Absent or null gives the fallback; any other non-text type throws rather than being converted.
std::string text_field(const nlohmann::json& config, const char* key, std::string fallback) {
  auto it = config.find(key);
  if (it == config.end() || it->is_null()) return fallback;
  if (!it->is_string()) throw std::invalid_argument(fmt::format("config field '{}' must be text", key));
  return it->get<std::string>();
}

bool flag_field(const nlohmann::json& config, const char* key, bool fallback) {
  auto it = config.find(key);
  if (it == config.end() || it->is_null()) return fallback;
  if (!it->is_boolean()) throw std::invalid_argument(fmt::format("config field '{}' must be true or false", key));
  return it->get<bool>();
}

template <class Base>
std::shared_ptr<Base> instantiate(ComponentEnum type, const std::string& key, const nlohmann::json& entry,
                                  const std::string& label, const char* base_name, ApplicationContext* context) {
  // A non-object entry is treated as an empty mapping and so fails the backend check.
  nlohmann::json config = entry.is_object() ? entry : nlohmann::json::object();
  const std::string backend = config.contains("backend") && config["backend"].is_string()
                                  ? config["backend"].get<std::string>()
                                  : std::string();
  if (backend.empty()) throw std::invalid_argument(fmt::format("{} is missing the required 'backend' field", label));
  auto factory = registry().get(type, backend);
  if (!factory) throw std::invalid_argument(fmt::format("Unregistered backend '{}' for {}", backend, label));
  // The name defaults to the entry's configuration key, but an explicit "name" wins. The service
  // passes an empty key and gets no name.
  if (!key.empty() && !config.contains("name")) config["name"] = key;
  auto made = factory(ComponentConfig(config), context);
  // The factory's object must derive from Base; otherwise the error names what was produced.
  auto typed = std::dynamic_pointer_cast<Base>(made);
  if (!typed) {
    throw std::invalid_argument(fmt::format("{} backend '{}' produced {}, expected {} subclass", label, backend,
                                            made ? made->name() : "nothing", base_name));
  }
  return typed;
}

}  // namespace

ApplicationConfig ApplicationConfig::from_json(const nlohmann::json& config) {
  if (!config.is_object()) throw std::invalid_argument("Config root must be a mapping/object");
  ApplicationConfig out;
  // APP_NAME only changes the default; an app_name field still wins.
  const char* app_name_env = std::getenv("APP_NAME");
  out.app_name = text_field(config, "app_name", app_name_env ? app_name_env : "Mnemo");
  out.workspace_dir = text_field(config, "workspace_dir", ".mnemo");
  out.metadata_dir = text_field(config, "metadata_dir", "metadata");
  out.session_dir = text_field(config, "session_dir", "session");
  out.mem_session_dir = text_field(config, "mem_session_dir", "mem_session");
  out.resource_dir = text_field(config, "resource_dir", "resource");
  out.daily_dir = text_field(config, "daily_dir", "daily");
  out.digest_dir = text_field(config, "digest_dir", "digest");
  out.enable_logo = flag_field(config, "enable_logo", true);
  // An explicit null means no timezone, while an absent field falls back to the default.
  if (config.contains("timezone") && config["timezone"].is_null()) {
    out.timezone.reset();
  } else {
    out.timezone = text_field(config, "timezone", "Asia/Shanghai");
  }
  out.language = text_field(config, "language", "");
  out.log_to_console = flag_field(config, "log_to_console", true);
  out.log_to_file = flag_field(config, "log_to_file", true);
  // Must be an integer JSON number; 4.0 or "4" throw.
  if (auto it = config.find("thread_pool_max_workers"); it != config.end() && !it->is_null()) {
    if (!it->is_number_integer())
      throw std::invalid_argument("config field 'thread_pool_max_workers' must be an integer");
    out.thread_pool_max_workers = it->get<long long>();
  }
  // These sections may be absent or null but are otherwise required to be mappings.
  for (const char* section : {"mcp_servers", "jobs", "components"}) {
    if (auto it = config.find(section); it != config.end() && !it->is_null() && !it->is_object()) {
      throw std::invalid_argument(fmt::format("config field '{}' must be a mapping", section));
    }
  }
  if (auto it = config.find("components"); it != config.end() && it->is_object()) {
    for (auto group = it->begin(); group != it->end(); ++group) {
      // Group keys are validated here, so the constructor can dereference parse_component_enum
      // without checking.
      if (!parse_component_enum(group.key())) {
        throw std::invalid_argument(fmt::format("config field 'components': unknown component type '{}'", group.key()));
      }
      if (!group->is_object()) {
        throw std::invalid_argument(fmt::format("config field 'components.{}' must be a mapping", group.key()));
      }
    }
  }
  // raw keeps the whole configuration, and the constructor reads the service, components and jobs
  // sections from it.
  out.raw = config;
  return out;
}

BaseComponent* ApplicationContext::find_component(ComponentEnum type, const std::string& name) const {
  auto group = components.find(type);
  if (group == components.end()) return nullptr;
  auto it = group->second.find(name);
  // nullptr when either the type group or the name is absent.
  return it == group->second.end() ? nullptr : it->second.get();
}

Application::Application(const nlohmann::json& config) : BaseComponent(ComponentConfig(), nullptr, "Application") {
  context_.app_config = ApplicationConfig::from_json(config);
  const auto& app = context_.app_config;
  std::filesystem::path root(app.workspace_dir);
  // A relative workspace is taken from the current directory once, here; nothing later depends on it.
  context_.workspace_path = std::filesystem::absolute(root).lexically_normal();
  // Directories are created eagerly; a failure throws out of the constructor before any component
  // exists.
  std::filesystem::create_directories(context_.workspace_path);
  for (const auto* dir : {&app.metadata_dir, &app.session_dir, &app.mem_session_dir, &app.resource_dir, &app.daily_dir,
                          &app.digest_dir}) {
    // An empty directory name skips creating that directory.
    if (!dir->empty()) std::filesystem::create_directories(context_.workspace_path / *dir);
  }
  const auto& raw = *app.raw;
  ApplicationContext* ctx = &context_;
  // The service is required: a missing "service" becomes an empty mapping and fails instantiate's
  // backend check.
  const nlohmann::json service = raw.contains("service") ? raw["service"] : nlohmann::json::object();
  context_.service = instantiate<BaseService>(ComponentEnum::service, "", service, "Service", "BaseService", ctx);
  if (app.enable_logo) {
    std::printf("+-- %s --+\n| service %s at %s\n| mnemo v%s\n+--\n", app.app_name.c_str(),
                context_.service->backend().c_str(), context_.service->describe().c_str(),
                std::string(MNEMO_VERSION).c_str());
  }
  logger().info("Initializing {} Application v{}", app.app_name, MNEMO_VERSION);
  if (auto it = raw.find("components"); it != raw.end() && it->is_object()) {
    for (auto group = it->begin(); group != it->end(); ++group) {
      // Creation follows the object's key order; start order is derived separately by
      // component_start_order.
      const ComponentEnum type = *parse_component_enum(group.key());
      for (auto entry = group->begin(); entry != group->end(); ++entry) {
        context_.components[type][entry.key()] = instantiate<BaseComponent>(
            type, entry.key(), *entry, fmt::format("Component '{}'", entry.key()), "BaseComponent", ctx);
      }
    }
  }
  if (auto it = raw.find("jobs"); it != raw.end() && it->is_object()) {
    for (auto entry = it->begin(); entry != it->end(); ++entry) {
      context_.jobs[entry.key()] = instantiate<BaseJob>(ComponentEnum::job, entry.key(), *entry,
                                                        fmt::format("Job '{}'", entry.key()), "BaseJob", ctx);
      // job_order keeps the configuration's key order, which start_impl follows within each job
      // group.
      context_.job_order.push_back(entry.key());
    }
  }
}

Application::~Application() {
  try {
    // Close errors are logged, not thrown, so destruction never propagates them.
    close();
  } catch (const std::exception& error) {
    logger().error("Failed to close application: {}", error.what());
  }
}

std::vector<BaseComponent*> Application::component_start_order() const {
  using Key = std::pair<std::string, std::string>;  // (type value, name): the documented tie-break
  std::map<Key, BaseComponent*> nodes;
  for (const auto& [type, group] : context_.components) {
    // Keys are (type text, name), so the maps and the heap below break ties lexically.
    for (const auto& [name, component] : group) nodes[{std::string(to_string(type)), name}] = component.get();
  }
  std::map<Key, int> in_degree;
  std::map<Key, std::vector<Key>> edges;
  for (const auto& [key, component] : nodes) {
    in_degree.try_emplace(key, 0);
    // An edge runs from the dependency to its dependent and raises the dependent's in-degree; a
    // missing optional dependency adds no edge.
    for (const DependencySlot* slot : component->dependencies()) {
      Key dependency{std::string(to_string(slot->type)), slot->name};
      if (!nodes.contains(dependency)) {
        if (slot->optional) continue;
        throw std::runtime_error(fmt::format("Component {}:{} depends on unregistered {}:{}", key.first, key.second,
                                             dependency.first, dependency.second));
      }
      edges[dependency].push_back(key);
      ++in_degree[key];
    }
  }
  // Kahn's algorithm with a min-heap: among ready components the smallest key starts first. With A
  // depending on B and C free (same type), B and C are ready; B is taken, A becomes ready, and A
  // beats C, giving B, A, C.
  std::priority_queue<Key, std::vector<Key>, std::greater<>> ready;
  for (const auto& [key, degree] : in_degree) {
    if (degree == 0) ready.push(key);
  }
  std::vector<BaseComponent*> order;
  while (!ready.empty()) {
    Key key = ready.top();
    ready.pop();
    order.push_back(nodes[key]);
    for (const auto& next : edges[key]) {
      if (--in_degree[next] == 0) ready.push(next);
    }
  }
  // Components left with a positive in-degree are on a cycle or depend on one; all of them are
  // listed.
  if (order.size() != nodes.size()) {
    std::vector<std::string> remaining;
    for (const auto& [key, degree] : in_degree) {
      if (degree > 0) remaining.push_back("'" + key.first + ":" + key.second + "'");
    }
    throw std::runtime_error(fmt::format("Circular dependency detected among: [{}]", common::join(remaining, ", ")));
  }
  return order;
}

void Application::lock_workspace() {
  const auto metadata = context_.workspace_path / context_.app_config.metadata_dir;
  std::filesystem::create_directories(metadata);
  const auto path = metadata / ".lock";
  // O_NOFOLLOW refuses a symlinked lock file, O_CLOEXEC keeps the descriptor out of child
  // processes, and a missing file is created with mode 0600.
  lock_fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  // Non-blocking exclusive flock: success makes this process the state writer until the descriptor
  // closes.
  if (lock_fd_ >= 0 && ::flock(lock_fd_, LOCK_EX | LOCK_NB) == 0) {
    context_.state_writable = true;
    return;
  }
  // Failing to get the lock is not an error; the application runs on with state_writable false.
  if (lock_fd_ >= 0) ::close(lock_fd_);
  lock_fd_ = -1;
  context_.state_writable = false;
  logger().warning("another process writes the state of this workspace; indexing in memory only — workspace={}",
                   context_.workspace_path.string());
}

void Application::unlock_workspace() {
  // Closing the descriptor releases the lock; the file stays for the next writer.
  if (lock_fd_ >= 0) ::close(lock_fd_);
  lock_fd_ = -1;
}

void Application::start_impl() {
  context_.started_at = std::chrono::system_clock::now();
  // The lock is taken before any component starts, so components see the final state_writable.
  lock_workspace();
  if (context_.app_config.thread_pool_max_workers > 0) {
    // Blocking work runs on the jobs' own threads; a pool size is accepted for compatibility only.
    logger().info("Thread pool created with max_workers={}", context_.app_config.thread_pool_max_workers);
  }
  std::vector<BaseComponent*> items;
  std::vector<std::string> labels;
  // Components come first in dependency order. Jobs follow in groups: ordinary jobs, stream jobs,
  // background jobs that are not cron, then cron jobs, each group in job_order.
  for (BaseComponent* component : component_start_order()) {
    items.push_back(component);
    labels.push_back(fmt::format("{}:{}", to_string(component->type()), component->name()));
  }
  auto jobs_where = [&](auto predicate, bool announce) {
    for (const auto& name : context_.job_order) {
      BaseJob* job = context_.jobs[name].get();
      if (!predicate(*job)) continue;
      items.push_back(job);
      // The label prefix is what the loop below uses to decide whether to log a background start.
      labels.push_back(announce ? "background:" + name : "job:" + name);
    }
  };
  jobs_where([](const BaseJob& job) { return !job.is_stream() && !job.is_background(); }, false);
  jobs_where([](const BaseJob& job) { return job.is_stream(); }, false);
  jobs_where([](const BaseJob& job) { return job.is_background() && !job.is_cron(); }, true);
  jobs_where([](const BaseJob& job) { return job.is_cron(); }, true);
  for (std::size_t i = 0; i < items.size(); ++i) {
    try {
      if (labels[i].starts_with("background:")) logger().info("Starting background job: {}", items[i]->name());
      items[i]->start();
      // Only items whose start returned are recorded, so a failed item is not closed.
      started_.push_back(items[i]);
    } catch (const std::exception& error) {
      logger().error("Failed to start {}: {}", labels[i], error.what());
      // On failure everything already started is closed in reverse, the lock is released and the
      // error is rethrown.
      close_started();
      unlock_workspace();
      throw;
    }
  }
}

void Application::close_started() {
  // Reverse start order closes dependents before what they depend on; a failed close is logged and
  // the rest still close.
  for (auto it = started_.rbegin(); it != started_.rend(); ++it) {
    try {
      (*it)->close();
    } catch (const std::exception& error) {
      logger().error("Failed to close {}:{}: {}", to_string((*it)->type()), (*it)->name(), error.what());
    }
  }
  // Clearing makes a later close a no-op for these items.
  started_.clear();
}

void Application::close_impl() {
  close_started();
  unlock_workspace();
}

BaseComponent& Application::update_component(std::string_view type, const std::string& name,
                                             const std::vector<std::pair<std::string, JsonValue>>& attributes) {
  auto kind = parse_component_enum(type);
  if (!kind) throw std::invalid_argument(fmt::format("'{}' is not a valid ComponentEnum", type));
  BaseComponent* component = context_.find_component(*kind, name);
  if (!component) throw std::out_of_range(fmt::format("Component '{}' not found in {}", name, type));
  // Attributes are applied in order; an unknown one throws, but the ones before it stay set.
  for (const auto& [attribute, value] : attributes) {
    if (!component->set_attribute(attribute, *value)) {
      throw std::invalid_argument(fmt::format("Component {}:{} has no attribute '{}'", type, name, attribute));
    }
  }
  return *component;
}

Response Application::run_job(const std::string& name, const nlohmann::json& arguments) {
  auto it = context_.jobs.find(name);
  if (it == context_.jobs.end()) throw std::out_of_range("Job '" + name + "' not found");
  // A stream job runs to completion on this thread into a local queue, which is then drained
  // without waiting.
  if (auto* stream = dynamic_cast<StreamJob*>(it->second.get())) {
    StreamQueue queue;
    stream->run_stream(arguments, queue);
    Response response;
    std::string text;
    while (auto chunk = queue.pop(std::chrono::milliseconds(0))) {
      // Any error chunk marks the response failed; only text chunks add to the answer.
      if (chunk->chunk_type == ChunkEnum::error) response.success = false;
      if (chunk->chunk->is_string()) text += chunk->chunk->get<std::string>();
    }
    response.set_answer(std::move(text));
    return response;
  }
  return it->second->run(arguments);
}

void Application::run_stream_job(const std::string& name, const nlohmann::json& arguments,
                                 const std::function<bool(const StreamChunk&)>& sink) {
  auto it = context_.jobs.find(name);
  if (it == context_.jobs.end()) throw std::out_of_range("Job '" + name + "' not found");
  auto* stream = dynamic_cast<StreamJob*>(it->second.get());
  // A plain job's response becomes one content or error chunk, followed by the final chunk only if
  // the sink accepted the first.
  if (!stream) {
    const Response response = it->second->run(arguments);
    StreamChunk chunk;
    chunk.chunk_type = response.success ? ChunkEnum::content : ChunkEnum::error;
    chunk.chunk = response.answer;
    if (sink(chunk)) sink(StreamChunk::final_chunk());
    return;
  }
  StreamQueue queue;
  // The job always ends its stream with a done chunk, also after an error.
  std::jthread task([&] { stream->run_stream(arguments, queue); });
  while (true) {
    // Polls every 50 ms, so an empty queue does not end the loop.
    auto chunk = queue.pop(std::chrono::milliseconds(50));
    if (!chunk) continue;
    if (chunk->done) {
      sink(*chunk);
      return;
    }
    if (!sink(*chunk)) return;  // the jthread joins: the job finishes into a queue nobody reads
  }
}

int Application::run_app() {
  // The service drives the application's run loop, and its return value is passed back unchanged.
  return context_.service->run_app(*this);
}

}  // namespace mnemo
