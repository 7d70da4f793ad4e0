#pragma once
// One step of a job: built fresh for every run from its configuration, called with the run's context.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mnemo/core/base_component.hpp"
#include "mnemo/core/prompt_handler.hpp"
#include "mnemo/core/runtime_context.hpp"

namespace mnemo {

class BaseJob;

class BaseStep : public ComponentMixin {
 public:
  static constexpr ComponentEnum component_type = ComponentEnum::step;

  // Reads `language`, `prompt_dict`, `input_mapping`, `output_mapping` and `dispatch_steps`;
  // the rest stays in extra_config (subclasses take their own keys first or after, as they like).
  BaseStep(const ComponentConfig& config, ApplicationContext* app_context, std::string class_name);

  // Merges `values` into the context, applies input_mapping, runs execute, applies output_mapping.
  // Errors propagate: the job turns them into an unsuccessful response.
  void operator()(RuntimeContext& context, const nlohmann::json& values);
  void operator()(RuntimeContext& context);

  // A new step of the same backend built from the same settings with `overrides` merged over them.
  std::unique_ptr<BaseStep> copy(const nlohmann::json& overrides) const;

  RuntimeContext& context() const;  // throws without a current run
  PromptHandler& prompt() { return prompt_; }
  std::string get_prompt(std::string_view name) const { return prompt_.get(name); }
  std::string prompt_format(std::string_view name, const nlohmann::json& values) const {
    return prompt_.format(name, values);
  }
  // An application setting by name ("daily_dir", "timezone", ...), or its built-in default.
  nlohmann::json config_value(std::string_view field) const;

  BaseJob* get_job(const std::string& name) const;
  Response run_job(const std::string& name, const nlohmann::json& arguments) const;
  // Builds each specification (a backend key or a mapping with `backend`) fresh and calls it on the
  // current context with `values`, in order.
  void dispatch_steps(const nlohmann::json& specs, const nlohmann::json& values);
  const JsonValue& configured_dispatch_steps() const { return dispatch_steps_; }

  // A component named by the step's setting `reference` (default "default") in the application;
  // cached for the current call. Required references throw when missing, optional ones give null.
  BaseComponent* resolve_component(std::string_view reference, ComponentEnum type, bool required);
  template <class T>
  T* component(std::string_view reference, bool required = true) {
    return dynamic_cast<T*>(resolve_component(reference, T::component_type, required));
  }
  BaseComponent* as_llm() { return resolve_component("as_llm", ComponentEnum::as_llm, true); }
  BaseComponent* file_store() { return resolve_component("file_store", ComponentEnum::file_store, true); }
  BaseComponent* file_catalog() { return resolve_component("file_catalog", ComponentEnum::file_catalog, false); }
  BaseComponent* agent_wrapper() { return resolve_component("agent_wrapper", ComponentEnum::agent_wrapper, false); }

 protected:
  // The step's work; reports through context().response.
  virtual void execute() = 0;
  // Prompt files to load for this class, most basic first (registered names, e.g. "my_step.yaml").
  void load_prompt_files(const std::vector<std::string_view>& names);

 private:
  ComponentConfig original_;
  JsonValue input_mapping_;
  JsonValue output_mapping_;
  JsonValue dispatch_steps_;
  PromptHandler prompt_;
  RuntimeContext* context_ = nullptr;
  std::vector<std::pair<std::string, BaseComponent*>> cache_;  // per call
};

// Builds a registered step from a specification: a backend key or a mapping with `backend`.
std::unique_ptr<BaseStep> build_step(const nlohmann::json& spec, ApplicationContext* app_context);

}  // namespace mnemo
