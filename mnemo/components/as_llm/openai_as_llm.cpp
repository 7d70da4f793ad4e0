/*
 * Holds the settings of an OpenAI-compatible chat model. The constructor gathers them into one
 * JSON object, set_attribute changes parts of it under the mutex, and model_name and
 * model_settings read it under the same lock.
 */
#include "mnemo/components/as_llm/openai_as_llm.hpp"

#include <nlohmann/json.hpp>

namespace mnemo {

OpenAIAsLLM::OpenAIAsLLM(const ComponentConfig& config, ApplicationContext* app_context)
    : BaseAsLLM(config, app_context, "OpenAIAsLLM") {
  nlohmann::json settings = nlohmann::json::object();
  settings["model"] = take_string("model");
  const auto* credential = take("credential");
  // Present credential fields are copied with whatever JSON type they have; absent ones become
  // empty strings.
  settings["api_key"] = credential && credential->contains("api_key") ? (*credential)["api_key"] : nlohmann::json("");
  settings["base_url"] =
      credential && credential->contains("base_url") ? (*credential)["base_url"] : nlohmann::json("");
  const auto* parameters = take("parameters");
  settings["parameters"] = parameters && parameters->is_object() ? *parameters : nlohmann::json::object();
  const auto* client = take("client_options");
  // A present default_headers is copied whatever its type.
  settings["headers"] =
      client && client->contains("default_headers") ? (*client)["default_headers"] : nlohmann::json::object();
  model_ = std::move(settings);
  stream_ = take_bool("stream", true);
  context_size_ = take_int("context_size", 0);
  max_retries_ = static_cast<int>(take_int("max_retries", 3));
}

bool OpenAIAsLLM::set_attribute(std::string_view attribute, const nlohmann::json& value) {
  if (attribute != "model") return false;
  std::lock_guard lock(mutex_);
  if (value.is_string()) {
    (*model_)["model"] = value;
  } else if (value.is_object()) {
    // Every key of the mapping is merged in, not only the known settings keys.
    for (auto it = value.begin(); it != value.end(); ++it) (*model_)[it.key()] = it.value();
  } else {
    return false;
  }
  return true;
}

std::string OpenAIAsLLM::model_name() const {
  std::lock_guard lock(mutex_);
  return model_->value("model", std::string());
}

JsonValue OpenAIAsLLM::model_settings() const {
  std::lock_guard lock(mutex_);
  // Read under the lock so a concurrent set_attribute is not seen half-applied.
  return model_;
}

}  // namespace mnemo
