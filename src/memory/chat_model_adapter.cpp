/*
 * Adapts the LLM client to mnemo's ChatModel interface. The constructor builds one LLM from the
 * settings and keeps the request parameters apart. Each chat call merges those parameters with its
 * own options, turns the LLM response and tool calls into a ChatResult, and rethrows errors as
 * ChatModelError. install_chat_model_factory registers make_chat_model with mnemo once per
 * process.
 */
#include "src/memory/chat_model_adapter.hpp"

#include <mutex>
#include <nlohmann/json.hpp>

#include "common/http_client.hpp"

namespace corvane::memory {

LlmChatModel::LlmChatModel(const mnemo::ChatModelSettings& settings, LLMTransportOptions transport)
    : request_params_(settings.request_params->is_object() ? *settings.request_params : nlohmann::json::object()),
      context_size_(settings.context_size) {
  common::HttpHeaders headers(settings.headers.begin(), settings.headers.end());
  std::optional<std::string> base_url;
  // An empty base URL is passed as no URL.
  if (!settings.base_url.empty()) base_url = settings.base_url;
  // Request fields travel per call (see chat): with them the client adds no model-family defaults.
  llm_ = std::make_unique<LLM>(settings.model, settings.api_key, base_url, std::nullopt, std::nullopt,
                               std::move(headers), nlohmann::json::object(), std::move(transport));
}

mnemo::ChatResult LlmChatModel::chat(const nlohmann::json& messages, const nlohmann::json& tools,
                                     const mnemo::ChatCallOptions& options) {
  nlohmann::json params = *request_params_;
  // extra_body is always sent, as an empty object when the settings give none.
  if (!params.contains("extra_body")) params["extra_body"] = nlohmann::json::object();
  // A null tool_choice counts as absent, leaving any configured one in place.
  if (options.tool_choice && !options.tool_choice->is_null()) params["tool_choice"] = *options.tool_choice;
  ChatOptions call;
  call.on_token = options.on_token;
  call.on_thinking = options.on_thinking;
  // params lives until chat returns, so the pointer stays valid for the whole call.
  call.extra_params = &params;
  const std::stop_token cancel = options.cancel;
  // The stop token is copied into the lambda, so the client can poll cancellation during the
  // request.
  call.should_cancel = [cancel] { return cancel.stop_requested(); };
  LLMResponse response;
  try {
    // Tools that are not an array are sent as an empty array.
    response = llm_->chat(messages, tools.is_array() ? tools : nlohmann::json::array(), call);
  } catch (const LLMError& error) {
    throw mnemo::ChatModelError(error.what());
  } catch (const common::HttpError& error) {
    throw mnemo::ChatModelError(error.what());
  }
  mnemo::ChatResult result;
  result.content = std::move(response.content);
  result.thinking = std::move(response.thinking);
  result.input_tokens = response.prompt_tokens;
  result.output_tokens = response.completion_tokens;
  result.finish_reason = std::move(response.finish_reason);
  for (const auto& call_made : response.tool_calls) {
    result.tool_calls.push_back({call_made.id, call_made.name, call_made.arguments()});
  }
  return result;
}

std::string LlmChatModel::model_name() const {
  return llm_->model();
}

std::shared_ptr<mnemo::ChatModel> make_chat_model(const mnemo::ChatModelSettings& settings) {
  return std::make_shared<LlmChatModel>(settings);
}

void install_chat_model_factory() {
  static std::once_flag once;
  // call_once registers the factory once, even across repeated or concurrent calls.
  std::call_once(once, [] { mnemo::set_chat_model_factory(make_chat_model); });
}

}  // namespace corvane::memory
