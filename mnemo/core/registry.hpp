#pragma once
// The registry of backend classes by component type and key. It is filled by explicit
// register_builtin_*() calls (static self-registration would be dropped by the linker).
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mnemo/core/base_component.hpp"

namespace mnemo {

class BaseStep;

using ComponentFactory =
    std::function<std::shared_ptr<BaseComponent>(const ComponentConfig& config, ApplicationContext* app_context)>;
using StepFactory =
    std::function<std::unique_ptr<BaseStep>(const ComponentConfig& config, ApplicationContext* app_context)>;

class ComponentRegistry {
 public:
  // Registers class T (constructible from (const ComponentConfig&, ApplicationContext*)) under its
  // component_type and `key`. A taken key is overwritten with a warning; an empty key throws.
  template <class T>
  void add(std::string key) {
    add_factory(T::component_type, std::move(key),
                [](const ComponentConfig& config, ApplicationContext* context) -> std::shared_ptr<BaseComponent> {
                  return std::make_shared<T>(config, context);
                });
  }
  // Registers step class T under `key` (type `step`).
  template <class T>
  void add_step(std::string key) {
    add_step_factory(std::move(key), [](const ComponentConfig& config, ApplicationContext* context) {
      return std::unique_ptr<BaseStep>(std::make_unique<T>(config, context));
    });
  }
  void add_factory(ComponentEnum type, std::string key, ComponentFactory factory);
  void add_step_factory(std::string key, StepFactory factory);

  // Empty when nothing is registered there.
  ComponentFactory get(ComponentEnum type, std::string_view key) const;
  StepFactory get_step(std::string_view key) const;
  std::vector<std::string> keys(ComponentEnum type) const;  // sorted; steps under ComponentEnum::step
  bool unregister(ComponentEnum type, std::string_view key);
  void clear();

 private:
  mutable std::mutex mutex_;  // guards both maps; factories are called outside it
  std::map<ComponentEnum, std::map<std::string, ComponentFactory, std::less<>>> components_;
  std::map<std::string, StepFactory, std::less<>> steps_;
};

// The process-wide registry.
ComponentRegistry& registry();

}  // namespace mnemo
