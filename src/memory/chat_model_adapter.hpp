#pragma once
// The memory engine's chat models on corvane's model client: one client for the agent and memory.
#include <memory>

#include "mnemo/agent/chat_model.hpp"
#include "src/llm.hpp"

namespace corvane::memory {

// A mnemo::ChatModel over one corvane::LLM. The settings' request fields (generation parameters,
// thinking switch) go with every call; the client's retries, streaming and tool-call assembly apply.
class LlmChatModel final : public mnemo::ChatModel {
 public:
  explicit LlmChatModel(const mnemo::ChatModelSettings& settings, LLMTransportOptions transport = {});
  mnemo::ChatResult chat(const nlohmann::json& messages, const nlohmann::json& tools,
                         const mnemo::ChatCallOptions& options) override;
  std::string model_name() const override;
  long long context_size() const override { return context_size_; }

 private:
  std::unique_ptr<LLM> llm_;
  mnemo::JsonValue request_params_;
  long long context_size_ = 0;
};

// The factory the `as_llm` backends build their models with.
std::shared_ptr<mnemo::ChatModel> make_chat_model(const mnemo::ChatModelSettings& settings);

// Installs make_chat_model as the engine's factory (idempotent).
void install_chat_model_factory();

}  // namespace corvane::memory
