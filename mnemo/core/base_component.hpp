#pragma once
// The lifecycle every engine component shares: configuration, dependencies on other components,
// start and close in order, and state files under the workspace's metadata directory.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/logger.hpp"
#include "mnemo/enumeration/enums.hpp"
#include "mnemo/schema/records.hpp"

namespace mnemo {

struct ApplicationContext;
class BaseComponent;

// The engine's own logger tree; the embedded runtime switches it off.
common::LogTree& engine_log_tree();
common::Logger engine_logger(std::string name);

// What components and steps share: name, backend, the application and the settings they did not consume.
class ComponentMixin {
 public:
  // `app_context` may be null (a component used on its own); when set it must outlive this object.
  ComponentMixin(const ComponentConfig& config, ApplicationContext* app_context, std::string class_name);
  virtual ~ComponentMixin() = default;

  const std::string& name() const { return name_; }
  const std::string& backend() const { return backend_; }
  ApplicationContext* app_context() const { return app_context_; }
  // Every configuration key the class did not read through one of the take_* helpers.
  JsonValue extra_config() const;
  const common::Logger& logger() const { return logger_; }
  // The absolute workspace root (the current directory without an application).
  std::filesystem::path workspace_path() const;
  // `path` relative to the workspace, or absolute when it lies outside.
  std::string to_workspace_relative(const std::filesystem::path& path) const;

 protected:
  // Reading a key marks it consumed; absent or null keys give the fallback.
  const nlohmann::json* take(std::string_view key);
  std::string take_string(std::string_view key, std::string_view fallback = {});
  double take_number(std::string_view key, double fallback);
  long long take_int(std::string_view key, long long fallback);
  bool take_bool(std::string_view key, bool fallback);
  const ComponentConfig& config() const { return config_; }

 private:
  ComponentConfig config_;
  std::set<std::string, std::less<>> consumed_;
  std::string name_;
  std::string backend_;
  ApplicationContext* app_context_;
  common::Logger logger_;
};

// An unresolved or resolved reference from a component to another one.
struct DependencySlot {
  ComponentEnum type = ComponentEnum::base;
  std::string name;
  std::string attribute;  // the owner's field, for error texts
  bool optional = true;
  std::function<std::shared_ptr<BaseComponent>()> factory;  // default instance without an application
  std::function<bool(BaseComponent*)> accepts;              // the expected class
  bool resolved = false;
  BaseComponent* target = nullptr;  // null when resolved to nothing
  std::string describe() const;     // "<unresolved {type}:{name}>" with "?" when optional
};

// A typed handle on a dependency slot; usable once the owner has started.
template <class T>
class Dep {
 public:
  Dep() = default;
  explicit Dep(DependencySlot* slot) : slot_(slot) {}
  // Throws "Dependency {type}:{name} accessed before start() ..." when not yet resolved.
  T* get() const;
  T* operator->() const;
  explicit operator bool() const { return slot_ && slot_->resolved && slot_->target; }
  bool bound() const { return slot_ != nullptr; }

 private:
  DependencySlot* slot_ = nullptr;
};

[[noreturn]] void throw_unresolved(const DependencySlot& slot);
[[noreturn]] void throw_missing(const DependencySlot& slot);

template <class T>
T* Dep<T>::get() const {
  if (!slot_) return nullptr;
  if (!slot_->resolved) throw_unresolved(*slot_);
  return static_cast<T*>(slot_->target);  // checked by `accepts` at resolution
}
template <class T>
T* Dep<T>::operator->() const {
  T* target = get();
  if (!target) throw_missing(*slot_);
  return target;
}

// Base of every component. Subclasses declare `static constexpr ComponentEnum component_type`,
// return it from type(), and override start_impl/close_impl. Copying is deleted: one owner.
class BaseComponent : public ComponentMixin {
 public:
  static constexpr ComponentEnum component_type = ComponentEnum::base;

  BaseComponent(const ComponentConfig& config, ApplicationContext* app_context, std::string class_name);
  ~BaseComponent() override;
  BaseComponent(const BaseComponent&) = delete;
  BaseComponent& operator=(const BaseComponent&) = delete;

  virtual ComponentEnum type() const { return component_type; }

  // Idempotent; serialised per component. start resolves dependencies, starts owned components,
  // then start_impl; a failure leaves the component not started and is rethrown.
  void start();
  void close();
  void restart();
  bool is_started() const;
  virtual void dump() {}
  virtual void load() {}
  std::vector<const DependencySlot*> dependencies() const;

  // Sets a named attribute of a live component; false when the component has no such attribute.
  // Takes effect at the next use; the component is not restarted.
  virtual bool set_attribute(std::string_view attribute, const nlohmann::json& value);

  std::filesystem::path workspace_metadata_path() const;
  std::filesystem::path component_metadata_path() const;

 protected:
  virtual void start_impl() {}
  virtual void close_impl() {}

  // Declares a dependency on the component of T's type called `name` (empty: none).
  template <class T>
  Dep<T> bind(std::string attribute, std::string name, std::function<std::shared_ptr<T>()> factory = {},
              bool optional = true);

 private:
  DependencySlot* add_slot(std::unique_ptr<DependencySlot> slot);
  void resolve_dependencies();

  mutable std::mutex lifecycle_mutex_;  // serialises start and close; guards started_ and owned_
  bool started_ = false;
  std::vector<std::unique_ptr<DependencySlot>> slots_;
  std::vector<std::shared_ptr<BaseComponent>> owned_;
};

template <class T>
Dep<T> BaseComponent::bind(std::string attribute, std::string name, std::function<std::shared_ptr<T>()> factory,
                           bool optional) {
  static_assert(T::component_type != ComponentEnum::base, "bound classes must declare a non-base component_type");
  if (name.empty()) return Dep<T>();
  auto slot = std::make_unique<DependencySlot>();
  slot->type = T::component_type;
  slot->name = std::move(name);
  slot->attribute = std::move(attribute);
  slot->optional = optional;
  if (factory) slot->factory = [factory] { return std::static_pointer_cast<BaseComponent>(factory()); };
  slot->accepts = [](BaseComponent* component) { return dynamic_cast<T*>(component) != nullptr; };
  return Dep<T>(add_slot(std::move(slot)));
}

}  // namespace mnemo
