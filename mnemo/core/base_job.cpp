/*
 * Runs a job's configured steps in order over one RuntimeContext per call. The constructor takes
 * the job's own keys out of the settings and start_impl checks each step spec against the
 * registry. run and run_stream seed the context from merged_arguments and call each step through
 * run_steps; they differ only in how a thrown error reaches the caller.
 */
#include "mnemo/core/base_job.hpp"

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "mnemo/core/application.hpp"
#include "mnemo/core/base_step.hpp"
#include "mnemo/core/registry.hpp"

namespace mnemo {

BaseJob::BaseJob(const ComponentConfig& config, ApplicationContext* app_context, std::string class_name)
    : BaseComponent(config, app_context, std::move(class_name)) {
  description_ = take_string("description");
  const auto* parameters = take("parameters");
  // A non-mapping parameters value becomes an empty object and a non-array steps value an empty
  // list, so a job with no steps still runs and returns the context's response as it stands.
  parameters_ = parameters && parameters->is_object() ? *parameters : nlohmann::json::object();
  const auto* steps = take("steps");
  step_configs_ = steps && steps->is_array() ? *steps : nlohmann::json::array();
  enable_serve_ = take_bool("enable_serve", true);
}

void BaseJob::start_impl() {
  if (!app_context()) throw std::runtime_error("app_context must be provided for job '" + name() + "'");
  // Only mappings with a non-empty string backend that is registered pass, so a bad spec fails at
  // start rather than during a call.
  for (const auto& spec : *step_configs_) {
    const std::string backend = spec.is_object() && spec.contains("backend") && spec["backend"].is_string()
                                    ? spec["backend"].get<std::string>()
                                    : std::string();
    if (backend.empty()) throw std::invalid_argument("Step is missing the required 'backend' field");
    if (!registry().get_step(backend)) {
      throw std::invalid_argument("Unregistered backend '" + backend + "' of type 'step'");
    }
  }
}

void BaseJob::close_impl() {}

// Shallow merge at the top level: extra {"top_k": 5} with arguments {"top_k": 3, "q": "x"} gives
// {"top_k": 3, "q": "x"}; non-object arguments are ignored.
JsonValue BaseJob::merged_arguments(const nlohmann::json& arguments) const {
  nlohmann::json merged = *extra_config();
  if (arguments.is_object()) {
    for (auto it = arguments.begin(); it != arguments.end(); ++it) merged[it.key()] = it.value();
  }
  return merged;
}

void BaseJob::run_steps(RuntimeContext& context) {
  for (const auto& spec : *step_configs_) {
    // A new step object per spec on every run, so nothing held inside a step carries over between
    // calls.
    auto step = build_step(spec, app_context());
    (*step)(context);
  }
}

Response BaseJob::run(const nlohmann::json& arguments) {
  RuntimeContext context(merged_arguments(arguments));
  try {
    run_steps(context);
  } catch (const std::exception& error) {
    logger().error("Failed to execute job: {}", error.what());
    Response failed;
    failed.fail(error.what());
    return failed;
  }
  return context.response;
}

StreamJob::StreamJob(const ComponentConfig& config, ApplicationContext* app_context)
    : BaseJob(config, app_context, "StreamJob") {}

void StreamJob::run_stream(const nlohmann::json& arguments, StreamQueue& queue) {
  RuntimeContext context(merged_arguments(arguments), &queue);
  try {
    run_steps(context);
  } catch (const std::exception& error) {
    logger().error("Failed to execute job: {}", error.what());
    queue.push(StreamChunk::text(ChunkEnum::error, error.what()));
  }
  // Pushed on success and after the error chunk alike, so a reader can treat it as the end marker.
  queue.push(StreamChunk::final_chunk());
}

}  // namespace mnemo
