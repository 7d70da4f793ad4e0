/*
 * Gives a completion its conversation form, formats model settings for logs with secrets masked,
 * and keeps the process-wide model factory behind a mutex, handing out copies so a caller keeps
 * working if the factory is later replaced.
 */
#include "mnemo/agent/chat_model.hpp"

#include <fmt/format.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "common/json_util.hpp"

namespace mnemo {
namespace {

std::mutex& factory_mutex() {
  static std::mutex mutex;  // guards the installed factory
  return mutex;
}

ChatModelFactory& installed_factory() {
  static ChatModelFactory factory;
  return factory;
}

}  // namespace

nlohmann::json ChatResult::message() const {
  nlohmann::json message = {{"role", "assistant"}, {"content", content}};
  // Without tool calls the message carries only role and content; reasoning_content is added only
  // alongside tool calls.
  if (tool_calls.empty()) return message;
  message["reasoning_content"] = thinking;
  nlohmann::json calls = nlohmann::json::array();
  for (const auto& call : tool_calls) {
    calls.push_back({{"id", call.id},
                     {"type", "function"},
                     {"function", {{"name", call.name}, {"arguments", common::dump_json(*call.arguments, -1, true)}}}});
  }
  message["tool_calls"] = std::move(calls);
  return message;
}

std::string ChatModelSettings::describe() const {
  std::string headers_text;
  for (const auto& [name, value] : headers) {
    if (!headers_text.empty()) headers_text += ", ";
    // Header names stay readable; only their values are masked.
    headers_text += name + "=" + mask_secret(value);
  }
  return fmt::format("provider={} model={} base_url={} api_key={} headers=[{}]", provider, model,
                     base_url.empty() ? "(default)" : base_url, mask_secret(api_key), headers_text);
}

void set_chat_model_factory(ChatModelFactory factory) {
  std::lock_guard lock(factory_mutex());
  installed_factory() = std::move(factory);
}

ChatModelFactory chat_model_factory() {
  std::lock_guard lock(factory_mutex());
  return installed_factory();
}

std::string mask_secret(std::string_view secret) {
  // Secrets of up to 8 characters are hidden entirely: "abcdefgh" gives "****", while "abcdefghij"
  // gives "abcd****".
  if (secret.size() <= 8) return "****";
  return std::string(secret.substr(0, 4)) + "****";
}

}  // namespace mnemo
