#pragma once
// A scripted chat model: each call takes the next reply (the last repeats), and every request is kept.
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "mnemo/agent/chat_model.hpp"

namespace mnemo_test {

class ScriptedChatModel final : public mnemo::ChatModel {
 public:
  using Reply = std::function<mnemo::ChatResult(const nlohmann::json& messages)>;

  explicit ScriptedChatModel(std::vector<Reply> script, std::string name = "scripted")
      : script_(std::move(script)), name_(std::move(name)) {}

  mnemo::ChatResult chat(const nlohmann::json& messages, const nlohmann::json& tools,
                         const mnemo::ChatCallOptions& options) override {
    Reply reply;
    {
      std::lock_guard lock(mutex_);
      requests.push_back({{"messages", messages},
                          {"tools", tools},
                          {"tool_choice", options.tool_choice ? *options.tool_choice : nlohmann::json()}});
      if (script_.empty()) throw mnemo::ChatModelError("script exhausted");
      reply = script_[std::min(next_++, script_.size() - 1)];
    }
    mnemo::ChatResult result = reply(messages);
    if (options.on_token && !result.content.empty()) options.on_token(result.content);
    return result;
  }
  std::string model_name() const override { return name_; }

  // The tool names offered in request `i`.
  std::vector<std::string> tool_names(std::size_t i) const {
    std::vector<std::string> names;
    for (const auto& tool : requests.at(i)["tools"]) names.push_back(tool["function"]["name"]);
    return names;
  }

  std::vector<nlohmann::json> requests;

 private:
  std::mutex mutex_;  // guards requests, next_
  std::vector<Reply> script_;
  std::size_t next_ = 0;
  std::string name_;
};

inline ScriptedChatModel::Reply text_reply(std::string text) {
  return [text](const nlohmann::json&) {
    mnemo::ChatResult result;
    result.content = text;
    result.finish_reason = "stop";
    return result;
  };
}

// One reply calling the tools given as (name, arguments) pairs.
inline ScriptedChatModel::Reply tool_reply(std::vector<std::pair<std::string, nlohmann::json>> calls) {
  return [calls](const nlohmann::json&) {
    mnemo::ChatResult result;
    int n = 0;
    for (const auto& [name, arguments] : calls) {
      result.tool_calls.push_back({"call_" + std::to_string(++n), name, arguments});
    }
    result.finish_reason = "tool_calls";
    return result;
  };
}

// The tool messages of the last request, in order (their contents).
inline std::vector<std::string> tool_results(const nlohmann::json& request) {
  std::vector<std::string> out;
  for (const auto& message : request["messages"]) {
    if (message["role"] == "tool") out.push_back(message["content"]);
  }
  return out;
}

}  // namespace mnemo_test
