#pragma once
// Jobs: named sequences of steps run with one context per call.
#include <string>
#include <vector>

#include "mnemo/core/base_component.hpp"
#include "mnemo/core/runtime_context.hpp"

namespace mnemo {

class BaseJob : public BaseComponent {
 public:
  static constexpr ComponentEnum component_type = ComponentEnum::job;

  BaseJob(const ComponentConfig& config, ApplicationContext* app_context, std::string class_name = "BaseJob");
  ComponentEnum type() const override { return component_type; }

  const std::string& description() const { return description_; }
  const JsonValue& parameters() const { return parameters_; }
  bool enable_serve() const { return enable_serve_; }
  virtual bool is_stream() const { return false; }
  virtual bool is_background() const { return false; }
  virtual bool is_cron() const { return false; }

  // Runs the steps once with the job's own extra settings merged under `arguments` (the call wins).
  // A step error becomes success false with the error text as answer; later steps do not run.
  virtual Response run(const nlohmann::json& arguments);

 protected:
  void start_impl() override;  // needs an application context
  void close_impl() override;
  // Runs the configured steps over `context`; errors propagate.
  void run_steps(RuntimeContext& context);
  JsonValue merged_arguments(const nlohmann::json& arguments) const;
  bool enable_serve_ = true;

 private:
  std::string description_;
  JsonValue parameters_;
  JsonValue step_configs_;  // list of step specifications, checked at start
};

// A job whose output is its stream queue; the final chunk is always `done`.
class StreamJob : public BaseJob {
 public:
  StreamJob(const ComponentConfig& config, ApplicationContext* app_context);
  bool is_stream() const override { return true; }
  // Writes the steps' chunks to `queue`, an `error` chunk on failure, then one `done` chunk.
  void run_stream(const nlohmann::json& arguments, StreamQueue& queue);
};

}  // namespace mnemo
