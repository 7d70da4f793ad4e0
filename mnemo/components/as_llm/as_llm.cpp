/*
 * Turns an adapter's configuration into settings for the installed chat model factory and keeps
 * the built model. The constructor gathers model, credential, parameters and headers into one
 * settings object. set_attribute edits that object under the mutex and rebuilds when the adapter
 * is started or already has a model. chat_settings copies the settings under the lock, and
 * make_chat_settings adds the provider's default endpoint and thinking switch from the profile
 * table.
 */
#include "mnemo/components/as_llm/as_llm.hpp"

#include <array>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "mnemo/core/registry.hpp"

namespace mnemo {
namespace {

using nlohmann::json;

// How each OpenAI-compatible provider is reached and how its thinking is switched. The fields go
// into `extra_body`, which the client merges into the top level of the request.
struct ProviderProfile {
  std::string_view key;
  std::string_view base_url;
  const char* switch_key;  // the extra_body field that switches thinking (null: none)
  bool nested;             // {"type": "enabled"/"disabled"} instead of a boolean
};

// A key missing here gets no default URL and no thinking switch other than chat_template_kwargs.
constexpr std::array<ProviderProfile, 8> PROVIDERS{{
    {"openai", "https://api.openai.com/v1", nullptr, false},
    {"dashscope", "https://dashscope.aliyuncs.com/compatible-mode/v1", "enable_thinking", false},
    {"deepseek", "https://api.deepseek.com/v1", "thinking", true},
    {"gemini", "https://generativelanguage.googleapis.com/v1beta/openai", nullptr, false},
    {"moonshot", "https://api.moonshot.cn/v1", "thinking", true},
    {"ollama", "http://127.0.0.1:11434/v1", "think", false},
    {"xai", "https://api.x.ai/v1", nullptr, false},
    {"anthropic", "https://api.anthropic.com/v1", nullptr, false},
}};

const ProviderProfile* profile_of(std::string_view provider) {
  for (const auto& profile : PROVIDERS) {
    if (profile.key == provider) return &profile;
  }
  return nullptr;
}

// Any nonzero number is true, but only the listed strings are; "TRUE", "Yes" and null are false.
bool truthy(const json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>() != 0;
  if (value.is_string()) {
    const auto text = value.get<std::string>();
    return text == "1" || text == "true" || text == "True" || text == "yes" || text == "on";
  }
  return false;
}

}  // namespace

std::string_view provider_default_base_url(std::string_view provider) {
  const auto* profile = profile_of(provider);
  return profile ? profile->base_url : std::string_view();
}

BaseAsLLM::BaseAsLLM(const ComponentConfig& config, ApplicationContext* app_context, std::string class_name,
                     std::string provider)
    : BaseComponent(config, app_context, std::move(class_name)), provider_(std::move(provider)) {
  json settings = json::object();
  settings["model"] = take_string("model");
  const auto* credential = take("credential");
  // A missing or non-object credential, or a non-string field, gives an empty string.
  const auto credential_text = [&](const char* key) {
    if (!credential || !credential->is_object()) return std::string();
    const auto it = credential->find(key);
    return it != credential->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  settings["api_key"] = credential_text("api_key");
  settings["base_url"] = credential_text("base_url");
  const auto* parameters = take("parameters");
  settings["parameters"] = parameters && parameters->is_object() ? *parameters : json::object();
  const auto* client = take("client_options");
  json headers = json::object();
  if (client && client->is_object() && client->contains("default_headers") &&
      (*client)["default_headers"].is_object()) {
    headers = (*client)["default_headers"];
  }
  settings["headers"] = std::move(headers);
  settings_ = std::move(settings);
  stream_ = take_bool("stream", true);
  context_size_ = take_int("context_size", 0);
  max_retries_ = static_cast<int>(take_int("max_retries", 3));
}

std::shared_ptr<ChatModel> BaseAsLLM::model() const {
  std::lock_guard lock(mutex_);
  return model_;
}

void BaseAsLLM::set_model(std::shared_ptr<ChatModel> model) {
  std::lock_guard lock(mutex_);
  // Keeps the stored name in step with an injected model; a null model clears model_ but keeps the
  // name.
  if (model) (*settings_)["model"] = model->model_name();
  model_ = std::move(model);
}

bool BaseAsLLM::set_attribute(std::string_view attribute, const nlohmann::json& value) {
  if (attribute != "model") return false;
  // Other attributes return false, and values that are neither string nor object are refused with
  // nothing changed.
  if (!value.is_string() && !value.is_object()) return false;
  {
    std::lock_guard lock(mutex_);
    if (value.is_string()) {
      (*settings_)["model"] = value;
    } else {
      // Only these five keys are copied. Example: {"model":"m2","api_key":"k","foo":1} changes
      // model and api_key only.
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (it.key() == "model" || it.key() == "api_key" || it.key() == "base_url" || it.key() == "parameters" ||
            it.key() == "headers") {
          (*settings_)[it.key()] = it.value();
        }
      }
    }
  }
  // Runs after the lock is released, because model() and rebuild take the same non-recursive
  // mutex.
  if (is_started() || model()) rebuild();
  return true;
}

std::string BaseAsLLM::model_name() const {
  std::lock_guard lock(mutex_);
  return settings_->value("model", std::string());
}

ChatModelSettings BaseAsLLM::chat_settings() const {
  json settings;
  {
    std::lock_guard lock(mutex_);
    // Copied under the lock so the factory can build without holding it.
    settings = *settings_;
  }
  return make_chat_settings(provider_, settings, max_retries_, stream_, context_size_);
}

ChatModelSettings make_chat_settings(std::string_view provider, const nlohmann::json& settings, int max_retries,
                                     bool stream, long long context_size) {
  ChatModelSettings out;
  out.provider = std::string(provider);
  out.model = settings.value("model", std::string());
  out.api_key = settings.value("api_key", std::string());
  out.base_url = settings.value("base_url", std::string());
  // An unknown provider leaves the URL empty.
  if (out.base_url.empty()) out.base_url = std::string(provider_default_base_url(provider));
  if (const auto headers = settings.find("headers"); headers != settings.end() && headers->is_object()) {
    for (const auto& [name, value] : headers->items()) {
      // Non-string header values are sent as JSON text, e.g. 5 becomes "5".
      out.headers.emplace_back(name, value.is_string() ? value.get<std::string>() : value.dump());
    }
  }
  json params = json::object();
  bool thinking = false;
  json extra_body = json::object();
  if (const auto parameters = settings.find("parameters"); parameters != settings.end() && parameters->is_object()) {
    for (const auto& [key, value] : parameters->items()) {
      // thinking_enable and extra_body are consumed here; every other parameter passes through as
      // a request field.
      if (key == "thinking_enable") {
        thinking = truthy(value);
      } else if (key == "extra_body" && value.is_object()) {
        extra_body = value;
      } else {
        params[key] = value;
      }
    }
  }
  const auto* profile = profile_of(provider);
  // A switch already in the configured extra_body wins. Otherwise, with thinking off, a nested
  // profile gets {"type":"disabled"} and a plain one gets false.
  if (profile && profile->switch_key && !extra_body.contains(profile->switch_key)) {
    extra_body[profile->switch_key] =
        profile->nested ? json{{"type", thinking ? "enabled" : "disabled"}} : json(thinking);
  }
  // Chat templates of self-hosted servers read this; the client would otherwise ask for thinking.
  if (!extra_body.contains("chat_template_kwargs")) extra_body["chat_template_kwargs"] = {{"thinking", thinking}};
  // extra_body is always sent, holding at least chat_template_kwargs.
  params["extra_body"] = std::move(extra_body);
  out.request_params = std::move(params);
  out.max_retries = max_retries;
  out.stream = stream;
  out.context_size = context_size;
  return out;
}

void BaseAsLLM::start_impl() {
  // A model injected by set_model before start is kept.
  if (!model()) rebuild();
}

void BaseAsLLM::rebuild() {
  const auto factory = chat_model_factory();
  if (!factory) return;
  // The factory runs without the lock; concurrent rebuilds keep whichever stores last.
  std::shared_ptr<ChatModel> built = factory(chat_settings());
  std::lock_guard lock(mutex_);
  model_ = std::move(built);
}

void AnthropicAsLLM::start_impl() {
  throw std::runtime_error(std::string(ANTHROPIC_UNAVAILABLE));
}

// These keys are the same as the profile table's provider keys.
void register_builtin_as_llm(ComponentRegistry& registry) {
  registry.add<OpenAIAsLLM>("openai");
  registry.add<AnthropicAsLLM>("anthropic");
  registry.add<DashScopeAsLLM>("dashscope");
  registry.add<DeepSeekAsLLM>("deepseek");
  registry.add<GeminiAsLLM>("gemini");
  registry.add<MoonshotAsLLM>("moonshot");
  registry.add<OllamaAsLLM>("ollama");
  registry.add<XAIAsLLM>("xai");
}

}  // namespace mnemo
