#pragma once
// The port through which the engine talks to a chat model: one completion with messages, tools,
// streamed pieces and cancellation. The engine knows nothing of the client behind it; the hosting
// program installs a factory (set_chat_model_factory) that the `as_llm` backends build models with.
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mnemo/schema/json_value.hpp"

namespace mnemo {

// A model call that ended in failure; what() is the client's own text (never a credential).
class ChatModelError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One tool call the model asked for; `arguments` is the parsed JSON object.
struct ChatToolCall {
  std::string id;
  std::string name;
  JsonValue arguments;
};

// The outcome of one completion. `finish_reason` is the service's ("stop", "tool_calls", "length")
// or the client's own "cancelled" / "tool_truncated".
struct ChatResult {
  std::string content;
  std::string thinking;
  std::vector<ChatToolCall> tool_calls;
  long long input_tokens = 0;
  long long output_tokens = 0;
  std::string finish_reason;

  // The assistant message to put back into the conversation (OpenAI message form).
  nlohmann::json message() const;
};

// Per-call hooks. Callbacks run on the calling thread, in arrival order.
struct ChatCallOptions {
  std::function<void(const std::string&)> on_token;
  std::function<void(const std::string&)> on_thinking;
  // Requested cancellation ends the stream early with finish_reason "cancelled".
  std::stop_token cancel;
  // A `tool_choice` request value (null or empty: the model chooses). Not owned.
  const nlohmann::json* tool_choice = nullptr;
};

// A chat model. Implementations are thread-safe: several steps may call one model at once.
class ChatModel {
 public:
  virtual ~ChatModel() = default;
  // `messages` are OpenAI chat messages (system first); `tools` a list of function schemas (may be
  // empty). Throws ChatModelError when the call fails.
  virtual ChatResult chat(const nlohmann::json& messages, const nlohmann::json& tools,
                          const ChatCallOptions& options) = 0;
  virtual std::string model_name() const = 0;
  // The context window in tokens (0: unknown).
  virtual long long context_size() const { return 0; }
};

// What an `as_llm` backend hands the factory. Holds the credential: never log it (describe() masks).
struct ChatModelSettings {
  std::string provider;  // the backend key: "openai", "deepseek", ...
  std::string model;
  std::string api_key;
  std::string base_url;  // already defaulted by the backend
  std::vector<std::pair<std::string, std::string>> headers;
  JsonValue request_params;  // top-level request fields (max_tokens, temperature, extra_body, ...)
  int max_retries = 3;
  bool stream = true;
  long long context_size = 0;

  // "provider=... model=... base_url=... api_key=sk-t**** headers=[name=****]".
  std::string describe() const;
};

using ChatModelFactory = std::function<std::shared_ptr<ChatModel>(const ChatModelSettings& settings)>;

// Installs the process-wide factory (an empty function removes it). The hosting program calls this
// once before building an application; without one, `as_llm` components start with no model.
void set_chat_model_factory(ChatModelFactory factory);
// The installed factory, or an empty function.
ChatModelFactory chat_model_factory();

// Masks a secret for diagnostics: its first four characters, then "****" (only "****" when short).
std::string mask_secret(std::string_view secret);

}  // namespace mnemo
