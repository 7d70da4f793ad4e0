#pragma once
// The language-model adapters: each turns its configuration into a chat model (mnemo::ChatModel)
// built by the factory the hosting program installed.
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "mnemo/agent/chat_model.hpp"
#include "mnemo/core/base_component.hpp"

namespace mnemo {

class ComponentRegistry;

// Base of the adapters. Settings: `model`, `credential` (`api_key`, `base_url`), `parameters`
// (`max_tokens`, `temperature`, `thinking_enable`, and any further request fields), `client_options`
// (`default_headers`), `stream`, `context_size`, `max_retries`. The `model` attribute is the chat
// model; it may be replaced while running (set_model, or update_component with a name or a mapping
// of settings), and a call in flight keeps the model it took.
class BaseAsLLM : public BaseComponent {
 public:
  static constexpr ComponentEnum component_type = ComponentEnum::as_llm;
  // `provider` is the backend key that picks the default endpoint and the thinking switch.
  BaseAsLLM(const ComponentConfig& config, ApplicationContext* app_context, std::string class_name,
            std::string provider);
  ComponentEnum type() const override { return component_type; }

  // The current chat model; null before start, or when no factory is installed.
  std::shared_ptr<ChatModel> model() const;
  void set_model(std::shared_ptr<ChatModel> model);
  bool set_attribute(std::string_view attribute, const nlohmann::json& value) override;

  std::string model_name() const;
  const std::string& provider() const { return provider_; }
  // What the factory gets for the current settings: base URL defaulted, thinking switch applied.
  ChatModelSettings chat_settings() const;

 protected:
  void start_impl() override;

 private:
  void rebuild();  // builds model_ through the installed factory, outside the lock

  const std::string provider_;
  mutable std::mutex mutex_;  // guards settings_ and model_ (update_component races with steps)
  JsonValue settings_;        // {"model", "api_key", "base_url", "parameters", "headers"}
  std::shared_ptr<ChatModel> model_;
  bool stream_ = true;
  long long context_size_ = 0;
  int max_retries_ = 3;
};

// The OpenAI-compatible providers differ only in their default endpoint and how thinking is
// switched off; `anthropic` speaks another protocol and fails at start naming the alternative.
class OpenAIAsLLM : public BaseAsLLM {
 public:
  OpenAIAsLLM(const ComponentConfig& config, ApplicationContext* app_context)
      : BaseAsLLM(config, app_context, "OpenAIAsLLM", "openai") {}
};
class DashScopeAsLLM : public BaseAsLLM {
 public:
  DashScopeAsLLM(const ComponentConfig& config, ApplicationContext* app_context)
      : BaseAsLLM(config, app_context, "DashScopeAsLLM", "dashscope") {}
};
class DeepSeekAsLLM : public BaseAsLLM {
 public:
  DeepSeekAsLLM(const ComponentConfig& config, ApplicationContext* app_context)
      : BaseAsLLM(config, app_context, "DeepSeekAsLLM", "deepseek") {}
};
class GeminiAsLLM : public BaseAsLLM {
 public:
  GeminiAsLLM(const ComponentConfig& config, ApplicationContext* app_context)
      : BaseAsLLM(config, app_context, "GeminiAsLLM", "gemini") {}
};
class MoonshotAsLLM : public BaseAsLLM {
 public:
  MoonshotAsLLM(const ComponentConfig& config, ApplicationContext* app_context)
      : BaseAsLLM(config, app_context, "MoonshotAsLLM", "moonshot") {}
};
class OllamaAsLLM : public BaseAsLLM {
 public:
  OllamaAsLLM(const ComponentConfig& config, ApplicationContext* app_context)
      : BaseAsLLM(config, app_context, "OllamaAsLLM", "ollama") {}
};
class XAIAsLLM : public BaseAsLLM {
 public:
  XAIAsLLM(const ComponentConfig& config, ApplicationContext* app_context)
      : BaseAsLLM(config, app_context, "XAIAsLLM", "xai") {}
};
class AnthropicAsLLM : public BaseAsLLM {
 public:
  AnthropicAsLLM(const ComponentConfig& config, ApplicationContext* app_context)
      : BaseAsLLM(config, app_context, "AnthropicAsLLM", "anthropic") {}

 protected:
  void start_impl() override;  // always throws: no Messages-protocol client in this build
};

// The start failure of the `anthropic` backend.
inline constexpr std::string_view ANTHROPIC_UNAVAILABLE =
    "the anthropic backend is not available in this build: use backend openai (or another OpenAI-compatible "
    "provider) with the service's OpenAI-compatible base_url";

// The factory's input for a provider and adapter settings ({"model", "api_key", "base_url",
// "parameters", "headers"}): the base URL defaulted, `thinking_enable` turned into the provider's
// switch inside `extra_body`, the other parameters as request fields.
ChatModelSettings make_chat_settings(std::string_view provider, const nlohmann::json& settings, int max_retries = 3,
                                     bool stream = true, long long context_size = 0);

// Default endpoint of a provider key ("" for an unknown key).
std::string_view provider_default_base_url(std::string_view provider);

void register_builtin_as_llm(ComponentRegistry& registry);

}  // namespace mnemo
