/*
 * Stores factories in two mutex-guarded maps: one per component type for shared components, and a
 * separate one for steps, whose factories return unique owners. Each lookup returns a copy of the
 * factory, so the caller runs it after the lock is released. keys and unregister route
 * ComponentEnum::step to the step map, and registry() gives the single process-wide instance.
 */
#include "mnemo/core/registry.hpp"

#include <stdexcept>

namespace mnemo {
namespace {
const common::Logger& registry_log() {
  static const common::Logger logger = engine_logger("registry");
  return logger;
}
}  // namespace

void ComponentRegistry::add_factory(ComponentEnum type, std::string key, ComponentFactory factory) {
  // The empty-key check runs before locking; a repeated key only warns and the new factory
  // replaces the old one.
  if (key.empty()) throw std::invalid_argument("Component name cannot be empty");
  std::lock_guard lock(mutex_);
  auto& group = components_[type];
  if (group.contains(key)) {
    registry_log().warning("Component '{}' already registered for {}, overwriting", key, to_string(type));
  }
  group[std::move(key)] = std::move(factory);
}

void ComponentRegistry::add_step_factory(std::string key, StepFactory factory) {
  if (key.empty()) throw std::invalid_argument("Component name cannot be empty");
  std::lock_guard lock(mutex_);
  if (steps_.contains(key)) registry_log().warning("Component '{}' already registered for step, overwriting", key);
  steps_[std::move(key)] = std::move(factory);
}

ComponentFactory ComponentRegistry::get(ComponentEnum type, std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto group = components_.find(type);
  // An empty std::function signals absence; callers test it with !factory before calling.
  if (group == components_.end()) return {};
  auto it = group->second.find(key);
  return it == group->second.end() ? ComponentFactory() : it->second;
}

StepFactory ComponentRegistry::get_step(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto it = steps_.find(key);
  return it == steps_.end() ? StepFactory() : it->second;
}

std::vector<std::string> ComponentRegistry::keys(ComponentEnum type) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  // Steps never live in components_, so step keys come only from steps_, sorted by the std::map.
  if (type == ComponentEnum::step) {
    for (const auto& [key, factory] : steps_) out.push_back(key);
    return out;
  }
  auto group = components_.find(type);
  if (group != components_.end()) {
    for (const auto& [key, factory] : group->second) out.push_back(key);
  }
  return out;
}

bool ComponentRegistry::unregister(ComponentEnum type, std::string_view key) {
  std::lock_guard lock(mutex_);
  if (type == ComponentEnum::step) {
    auto it = steps_.find(key);
    if (it == steps_.end()) return false;
    steps_.erase(it);
    return true;
  }
  auto group = components_.find(type);
  if (group == components_.end()) return false;
  auto it = group->second.find(key);
  if (it == group->second.end()) return false;
  group->second.erase(it);
  return true;
}

void ComponentRegistry::clear() {
  std::lock_guard lock(mutex_);
  components_.clear();
  steps_.clear();
}

ComponentRegistry& registry() {
  // A function-local static, so it is built on first use and initialized once even across threads.
  static ComponentRegistry instance;
  return instance;
}

}  // namespace mnemo
