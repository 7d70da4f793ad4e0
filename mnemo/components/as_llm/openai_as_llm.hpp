#pragma once
// The language-model adapter: it holds the chat model settings the engine's steps use.
#include <string>

#include "mnemo/core/base_component.hpp"

namespace mnemo {

// Base of language-model adapters.
class BaseAsLLM : public BaseComponent {
 public:
  static constexpr ComponentEnum component_type = ComponentEnum::as_llm;
  using BaseComponent::BaseComponent;
  ComponentEnum type() const override { return component_type; }
};

// An OpenAI-compatible chat model. `model` may be replaced while running (a name or a settings
// mapping with `model`, `api_key`, `base_url`, ...); chat calls are not in this build.
class OpenAIAsLLM : public BaseAsLLM {
 public:
  OpenAIAsLLM(const ComponentConfig& config, ApplicationContext* app_context);
  bool set_attribute(std::string_view attribute, const nlohmann::json& value) override;

  std::string model_name() const;
  bool stream() const { return stream_; }
  long long context_size() const { return context_size_; }
  int max_retries() const { return max_retries_; }
  // The current model settings; the credential is inside: never log it.
  JsonValue model_settings() const;

 private:
  mutable std::mutex mutex_;  // guards model_ (replaced by update_component while steps read it)
  JsonValue model_;           // {"model", "api_key", "base_url", "parameters", "headers"}
  bool stream_ = true;
  long long context_size_ = 0;
  int max_retries_ = 3;
};

}  // namespace mnemo
