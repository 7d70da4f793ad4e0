/*
 * Implements the base every component shares: its name and backend from configuration, typed
 * reading of settings that records which keys were read, workspace path helpers, and the start and
 * close lifecycle. Dependencies declared through bind are resolved in start. With an application
 * context they are looked up among the application's components; without one, each slot's factory
 * is used. Factory-made instances are owned, started before the owner's start_impl and closed
 * after its close_impl.
 */
#include "mnemo/core/base_component.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "mnemo/core/application.hpp"

namespace mnemo {

common::LogTree& engine_log_tree() {
  // Off until an application asks for console output: an embedding program must not get stray lines.
  static common::LogTree tree(common::LogLevel::Info);
  return tree;
}

common::Logger engine_logger(std::string name) {
  return common::Logger("mnemo." + name, &engine_log_tree());
}

ComponentMixin::ComponentMixin(const ComponentConfig& config, ApplicationContext* app_context, std::string class_name)
    : config_(config), app_context_(app_context), logger_(engine_logger(class_name)) {
  backend_ = config_.backend();
  consumed_.insert("backend");
  consumed_.insert("name");
  auto name = config_.values->find("name");
  // The configured name wins only when it is a non-empty string; otherwise the class name is used.
  // The logger is rebuilt because the first one was named after the class.
  name_ = name != config_.values->end() && name->is_string() && !name->get<std::string>().empty()
              ? name->get<std::string>()
              : class_name;
  logger_ = engine_logger(name_);
}

JsonValue ComponentMixin::extra_config() const {
  nlohmann::json extra = nlohmann::json::object();
  for (auto it = config_.values->begin(); it != config_.values->end(); ++it) {
    // "backend" and "name" were marked consumed in the constructor, so they never appear here;
    // neither does any key passed to take, even an absent or null one.
    if (!consumed_.contains(it.key())) extra[it.key()] = it.value();
  }
  return extra;
}

std::filesystem::path ComponentMixin::workspace_path() const {
  if (app_context_ && !app_context_->workspace_path.empty()) return app_context_->workspace_path;
  return std::filesystem::current_path();
}

std::string ComponentMixin::to_workspace_relative(const std::filesystem::path& path) const {
  const auto root = workspace_path().lexically_normal();
  const auto absolute = (path.is_absolute() ? path : root / path).lexically_normal();
  // Example with workspace /w: notes/a.md stays notes/a.md, while /other/x gives ../other/x, whose
  // first element is "..", so the absolute /other/x is returned.
  auto relative = absolute.lexically_relative(root);
  if (relative.empty() || *relative.begin() == "..") return absolute.string();
  return relative.string();
}

const nlohmann::json* ComponentMixin::take(std::string_view key) {
  // The key is marked consumed before the lookup, so a key that is missing or null is still kept
  // out of extra_config.
  consumed_.insert(std::string(key));
  auto it = config_.values->find(key);
  if (it == config_.values->end() || it->is_null()) return nullptr;
  return &*it;
}

std::string ComponentMixin::take_string(std::string_view key, std::string_view fallback) {
  const auto* value = take(key);
  if (!value) return std::string(fallback);
  if (value->is_string()) return value->get<std::string>();
  // A non-string value is not rejected but returned as its JSON text, e.g. 5 becomes "5".
  return value->dump();
}

double ComponentMixin::take_number(std::string_view key, double fallback) {
  const auto* value = take(key);
  if (!value) return fallback;
  if (!value->is_number()) throw std::invalid_argument(fmt::format("{}: '{}' must be a number", name_, key));
  return value->get<double>();
}

long long ComponentMixin::take_int(std::string_view key, long long fallback) {
  const auto* value = take(key);
  if (!value) return fallback;
  // JSON 3.0 is a floating-point number and is rejected here, although take_number accepts
  // integers.
  if (!value->is_number_integer()) throw std::invalid_argument(fmt::format("{}: '{}' must be an integer", name_, key));
  return value->get<long long>();
}

bool ComponentMixin::take_bool(std::string_view key, bool fallback) {
  const auto* value = take(key);
  if (!value) return fallback;
  if (!value->is_boolean()) throw std::invalid_argument(fmt::format("{}: '{}' must be true or false", name_, key));
  return value->get<bool>();
}

std::string DependencySlot::describe() const {
  return fmt::format("<unresolved {}:{}{}>", to_string(type), name, optional ? "?" : "");
}

void throw_unresolved(const DependencySlot& slot) {
  throw std::logic_error(fmt::format("Dependency {}:{} accessed before start() (attribute '{}')", to_string(slot.type),
                                     slot.name, slot.attribute));
}

void throw_missing(const DependencySlot& slot) {
  throw std::runtime_error(fmt::format("{} '{}' not found.", to_string(slot.type), slot.name));
}

BaseComponent::BaseComponent(const ComponentConfig& config, ApplicationContext* app_context, std::string class_name)
    : ComponentMixin(config, app_context, std::move(class_name)) {}

BaseComponent::~BaseComponent() = default;

DependencySlot* BaseComponent::add_slot(std::unique_ptr<DependencySlot> slot) {
  slots_.push_back(std::move(slot));
  return slots_.back().get();
}

std::vector<const DependencySlot*> BaseComponent::dependencies() const {
  std::vector<const DependencySlot*> out;
  for (const auto& slot : slots_) {
    if (!slot->resolved) out.push_back(slot.get());
  }
  return out;
}

void BaseComponent::resolve_dependencies() {
  for (auto& slot : slots_) {
    if (slot->resolved) continue;
    // With an application, factories are ignored: a slot resolves only to a registered component,
    // and an optional slot with no match resolves to null.
    if (app_context()) {
      BaseComponent* found = app_context()->find_component(slot->type, slot->name);
      if (!found && !slot->optional) throw_missing(*slot);
      // accepts runs the dynamic_cast installed by bind, which is what lets Dep::get use a
      // static_cast.
      if (found && !slot->accepts(found)) {
        throw std::runtime_error(
            fmt::format("{} '{}' is not of the kind {} expects", to_string(slot->type), slot->name, name()));
      }
      slot->target = found;
      slot->resolved = true;
      continue;
    }
    // Without an application, a slot that has no factory and is not optional stays unresolved, so
    // Dep::get on it throws.
    if (slot->factory) {
      auto made = slot->factory();
      slot->target = made.get();
      // The shared_ptr is kept in owned_ so the raw target stays valid; a factory returning null
      // resolves to nothing and owns nothing.
      if (made) owned_.push_back(std::move(made));
      slot->resolved = true;
    } else if (slot->optional) {
      slot->target = nullptr;
      slot->resolved = true;
    }
  }
}

void BaseComponent::start() {
  std::lock_guard lock(lifecycle_mutex_);
  if (started_) return;
  resolve_dependencies();
  // Owned components start before start_impl so the owner's own start can use them. started_ is
  // set only after start_impl returns, so a throwing start leaves the component not started and a
  // later start tries again.
  for (auto& owned : owned_) owned->start();
  start_impl();
  started_ = true;
}

void BaseComponent::close() {
  std::lock_guard lock(lifecycle_mutex_);
  if (!started_) return;
  // Keeps the first error, from close_impl or from an owned close, and rethrows it only after
  // every owned component has been tried; later std::exception errors are only logged.
  std::exception_ptr first;
  try {
    close_impl();
  } catch (...) {
    first = std::current_exception();
  }
  // Owned components close in reverse order of creation, after the owner's close_impl, mirroring
  // start.
  for (auto it = owned_.rbegin(); it != owned_.rend(); ++it) {
    try {
      (*it)->close();
    } catch (const std::exception& error) {
      if (!first) {
        first = std::current_exception();
      } else {
        logger().error("Failed to close owned component {}: {}", (*it)->name(), error.what());
      }
    }
  }
  // Cleared even when something failed, so a second close does nothing and start can run again.
  started_ = false;
  if (first) std::rethrow_exception(first);
}

void BaseComponent::restart() {
  // Resolved slots and owned instances survive a restart; start skips resolved slots, so
  // dependencies are not looked up again.
  close();
  start();
}

bool BaseComponent::is_started() const {
  std::lock_guard lock(lifecycle_mutex_);
  return started_;
}

bool BaseComponent::set_attribute(std::string_view, const nlohmann::json&) {
  return false;
}

std::filesystem::path BaseComponent::workspace_metadata_path() const {
  // Without an application the directory is always "metadata" under the current directory,
  // whatever metadata_dir is configured.
  if (!app_context()) return std::filesystem::current_path() / "metadata";
  return app_context()->workspace_path / app_context()->app_config.metadata_dir;
}

std::filesystem::path BaseComponent::component_metadata_path() const {
  return workspace_metadata_path() / std::string(to_string(type()));
}

}  // namespace mnemo
