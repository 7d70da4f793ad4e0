/*
 * Builds steps from specs and runs one step call: operator() points the step at the caller's
 * RuntimeContext, merges values, renames keys through input_mapping, runs the subclass's execute,
 * then applies output_mapping. During that call context(), resolve_component and dispatch_steps
 * rely on the stored context pointer and the per-call component cache, both reset when the call
 * ends. build_step turns a backend key or mapping into a registered step; copy and dispatch_steps
 * go through it.
 */
#include "mnemo/core/base_step.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "common/json_util.hpp"
#include "mnemo/core/application.hpp"
#include "mnemo/core/registry.hpp"

namespace mnemo {
namespace {

nlohmann::json object_or_empty(const nlohmann::json* value) {
  return value && value->is_object() ? *value : nlohmann::json::object();
}

// Renames context keys: each entry moves the value under its key to the key it names.
void apply_mapping(RuntimeContext& context, const nlohmann::json& mapping) {
  // Each entry copies the value to the named key and the source key stays: mapping {"query":
  // "text"} over {"query": "hi"} leaves both query and text set to "hi". Non-string targets and
  // absent source keys are skipped.
  for (auto it = mapping.begin(); it != mapping.end(); ++it) {
    if (!it->is_string() || !context.contains(it.key())) continue;
    context.set(it->get<std::string>(), context.get(it.key(), nullptr));
  }
}

nlohmann::json default_setting(std::string_view field) {
  static const nlohmann::json defaults = {
      {"app_name", "Mnemo"},      {"workspace_dir", ".mnemo"},        {"metadata_dir", "metadata"},
      {"session_dir", "session"}, {"mem_session_dir", "mem_session"}, {"resource_dir", "resource"},
      {"daily_dir", "daily"},     {"digest_dir", "digest"},           {"timezone", "Asia/Shanghai"},
      {"language", ""},
  };
  auto it = defaults.find(field);
  // Fields not in the table give a null JSON value.
  return it == defaults.end() ? nlohmann::json() : *it;
}

}  // namespace

BaseStep::BaseStep(const ComponentConfig& config, ApplicationContext* app_context, std::string class_name)
    : ComponentMixin(config, app_context, std::move(class_name)), original_(config) {
  std::string language = take_string("language");
  if (language.empty() && app_context) language = app_context->app_config.language;
  prompt_ = PromptHandler(language);
  prompt_.add(object_or_empty(take("prompt_dict")));
  input_mapping_ = object_or_empty(take("input_mapping"));
  output_mapping_ = object_or_empty(take("output_mapping"));
  const auto* dispatch = take("dispatch_steps");
  dispatch_steps_ = dispatch && dispatch->is_array() ? *dispatch : nlohmann::json::array();
}

void BaseStep::load_prompt_files(const std::vector<std::string_view>& names) {
  // Rebuilt from scratch rather than added onto prompt_, so files load in the given order with
  // later ones overriding earlier ones, and the prompt_dict added last overrides them all.
  PromptHandler loaded(prompt_.language());
  for (auto name : names) loaded.load_file(name);
  // The step's own prompt_dict still wins over files.
  loaded.add(object_or_empty(config().values->contains("prompt_dict") ? &(*config().values)["prompt_dict"] : nullptr));
  prompt_ = std::move(loaded);
}

void BaseStep::operator()(RuntimeContext& context) {
  (*this)(context, nlohmann::json::object());
}

void BaseStep::operator()(RuntimeContext& context, const nlohmann::json& values) {
  // Saving the previous pointer lets the step be called again from inside its own run; Restore
  // puts it back and clears the cache on return or on a throw.
  RuntimeContext* previous = context_;
  context_ = &context;
  // Components from an earlier call may have been named by that call's context, so the cache
  // starts empty.
  cache_.clear();
  struct Restore {
    BaseStep* step;
    RuntimeContext* previous;
    ~Restore() {
      step->context_ = previous;
      step->cache_.clear();
    }
  } restore{this, previous};
  // Values go in before input_mapping so the mapping can rename them too.
  context.update(values);
  apply_mapping(context, *input_mapping_);
  execute();
  apply_mapping(context, *output_mapping_);
}

std::unique_ptr<BaseStep> BaseStep::copy(const nlohmann::json& overrides) const {
  // Starts from the settings held at construction, with overrides replacing whole top-level keys.
  nlohmann::json spec = *original_.values;
  if (overrides.is_object()) {
    for (auto it = overrides.begin(); it != overrides.end(); ++it) spec[it.key()] = it.value();
  }
  return build_step(spec, app_context());
}

RuntimeContext& BaseStep::context() const {
  if (!context_) throw std::logic_error("step " + name() + " has no current run");
  return *context_;
}

nlohmann::json BaseStep::config_value(std::string_view field) const {
  if (!app_context()) return default_setting(field);
  const auto& raw = *app_context()->app_config.raw;
  auto it = raw.find(field);
  // A null or empty-string application setting counts as unset, so "" for daily_dir still yields
  // the built-in "daily".
  if (it == raw.end() || it->is_null() || (it->is_string() && it->get<std::string>().empty())) {
    return default_setting(field);
  }
  return *it;
}

BaseJob* BaseStep::get_job(const std::string& name) const {
  if (!app_context()) throw std::runtime_error("Cannot get job without an app context");
  auto it = app_context()->jobs.find(name);
  return it == app_context()->jobs.end() ? nullptr : it->second.get();
}

Response BaseStep::run_job(const std::string& name, const nlohmann::json& arguments) const {
  BaseJob* job = get_job(name);
  if (!job) throw std::runtime_error("Job " + name + " not found");
  return job->run(arguments);
}

void BaseStep::dispatch_steps(const nlohmann::json& specs, const nlohmann::json& values) {
  if (!context_) throw std::logic_error("Cannot dispatch steps without a runtime context");
  if (!specs.is_array()) return;
  RuntimeContext& current = *context_;
  for (const auto& spec : specs) {
    auto step = build_step(spec, app_context());
    (*step)(current, values);
  }
}

BaseComponent* BaseStep::resolve_component(std::string_view reference, ComponentEnum type, bool required) {
  // Linear scan over the cached pairs; a null result for an optional reference is cached as well.
  for (const auto& [key, component] : cache_) {
    if (key == reference) return component;
  }
  std::string component_name = "default";
  const auto& settings = *config().values;
  auto it = settings.find(reference);
  // The step's own setting names the component first, then a string under the same key in the
  // run's data, else "default". With no setting and context {"as_llm": "fast"}, as_llm() looks up
  // the component "fast".
  if (it != settings.end() && it->is_string() && !it->get<std::string>().empty()) {
    component_name = it->get<std::string>();
  } else if (context_) {
    auto named = context_->data().find(reference);
    if (named != context_->data().end() && named->is_string() && !named->get<std::string>().empty()) {
      component_name = named->get<std::string>();
    }
  }
  if (!app_context()) {
    if (required) throw std::runtime_error(fmt::format("app_context is not set when resolving '{}'", reference));
    return nullptr;
  }
  BaseComponent* found = app_context()->find_component(type, component_name);
  if (!found && required) {
    throw std::runtime_error(fmt::format("Component '{}' not found in {}", component_name, to_string(type)));
  }
  cache_.emplace_back(std::string(reference), found);
  return found;
}

std::unique_ptr<BaseStep> build_step(const nlohmann::json& spec, ApplicationContext* app_context) {
  nlohmann::json config;
  // A bare string is shorthand: "my_step" becomes {"backend": "my_step"}; numbers, arrays and null
  // throw.
  if (spec.is_string()) {
    config = nlohmann::json{{"backend", spec}};
  } else if (spec.is_object()) {
    config = spec;
  } else {
    throw std::invalid_argument("Invalid dispatch step spec: " + common::dump_json(spec));
  }
  const ComponentConfig component_config(config);
  const std::string backend = component_config.backend();
  if (backend.empty()) throw std::invalid_argument("Dispatch step is missing the required 'backend' field");
  auto factory = registry().get_step(backend);
  if (!factory) throw std::invalid_argument("Unregistered step '" + backend + "'");
  return factory(component_config, app_context);
}

}  // namespace mnemo
