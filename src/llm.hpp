#pragma once
// The model client: OpenAI-style chat completions with streaming, retries, tool-call assembly,
// token totals and cost estimate.
#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/http_client.hpp"

namespace corvane {

struct Config;

// Base of the four ways a model call ends in failure; `what()` is the text shown to users.
class LLMError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Time-out or connection failure after the retries.
class NetworkError : public LLMError {
 public:
  NetworkError() : LLMError("Network error") {}
};

// The service did not accept the credential (HTTP 401).
class AuthenticationFailed : public LLMError {
 public:
  AuthenticationFailed() : LLMError("Access token expired") {}
};

// The caller is rate limited or out of quota (HTTP 429).
class CreditsInsufficient : public LLMError {
 public:
  CreditsInsufficient() : LLMError("Insufficient credits") {}
};

// Any other error answer of the service; carries the service's own text.
class ProviderError : public LLMError {
 public:
  explicit ProviderError(const std::string& message, std::optional<long> status = std::nullopt)
      : LLMError(message), status_(status) {}
  std::optional<long> status() const { return status_; }

 private:
  std::optional<long> status_;
};

// One tool call the model asked for. The arguments are immutable once built and shared on copy.
class ToolCall {
 public:
  ToolCall(std::string id, std::string name, nlohmann::json arguments);

  std::string id;  // may be empty when the service sent none
  std::string name;
  const nlohmann::json& arguments() const { return *arguments_; }

 private:
  std::shared_ptr<const nlohmann::json> arguments_;
};

// The result of one chat call.
struct LLMResponse {
  std::string content;
  std::string thinking;
  std::vector<ToolCall> tool_calls;
  std::int64_t prompt_tokens = 0;
  std::int64_t completion_tokens = 0;
  std::string finish_reason;

  // The assistant message to put back into the conversation.
  nlohmann::json message() const;
};

// Per-call hooks and parameters of LLM::chat.
struct ChatOptions {
  std::function<void(const std::string&)> on_token;
  std::function<void(const std::string&)> on_thinking;
  // Request fields for this call (nullptr or an empty object: none). Not owned; must outlive the call.
  const nlohmann::json* extra_params = nullptr;
  // Polled once per received chunk and at least every 100 ms while waiting for data.
  std::function<bool()> should_cancel;
};

// Transport settings of a client; the defaults suit long streamed answers.
struct LLMTransportOptions {
  std::chrono::milliseconds connect_timeout{15000};
  // A stream that delivers no data for this long fails like a broken connection.
  std::chrono::seconds stall_timeout{120};
  // The wait for the first byte of the answer has its own, longer limit: a local engine may read a
  // long prompt for minutes before it sends anything (zero: the stall limit applies from the start).
  std::chrono::seconds first_byte_timeout{600};
  // Waits between retries go through here; tests record them instead of sleeping.
  std::function<void(std::chrono::milliseconds)> sleeper;
};

// A chat message list already written as one-line JSON: the text of the array, as a long
// conversation is kept between rounds. A request splices it in as it is, so the list is neither
// built as a tree nor written out again for every call.
class MessageListText {
 public:
  // `text` is a JSON array as common::dump_json writes it.
  explicit MessageListText(std::string text) : text_(std::move(text)) {}
  // Appends one message, written as the array's dump would write it.
  void append(const nlohmann::json& message);
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

class LLM;
// Called just before each request with the messages and tools about to be sent.
using PromptLogHook = std::function<void(const LLM&, const nlohmann::json& messages, const nlohmann::json& tools)>;
// Installs the process-wide prompt-log hook (an empty function: none, the default).
void set_prompt_log_hook(PromptLogHook hook);

// US dollars per one million input and output tokens of a known model; nullopt for others.
struct ModelPrice {
  double input;
  double output;
};
std::optional<ModelPrice> model_price(const std::string& model);

// The chat-completions client. One instance may serve several threads: each request takes the
// connection settings current when it starts, and `update_api_key` swaps them under a lock.
class LLM {
 public:
  // `request_params` (an object or null) are sent as top-level fields of every request.
  LLM(std::string model, std::string api_key, std::optional<std::string> base_url,
      std::optional<std::string> session_id, std::optional<std::string> run_id, common::HttpHeaders extra_headers,
      const nlohmann::json& request_params, LLMTransportOptions transport = {});
  // A client for the settings' model, key and endpoint, sending their temperature and max_tokens.
  static std::unique_ptr<LLM> from_config(const Config& config, std::optional<std::string> session_id = std::nullopt,
                                          std::optional<std::string> run_id = std::nullopt,
                                          common::HttpHeaders extra_headers = {}, LLMTransportOptions transport = {});
  ~LLM();
  LLM(const LLM&) = delete;
  LLM& operator=(const LLM&) = delete;

  // Sends one streamed request. Throws one of the LLMError kinds, or common::HttpError when the
  // stream broke before anything usable arrived.
  LLMResponse chat(nlohmann::json messages, const nlohmann::json& tools, const ChatOptions& options = {});
  // The same request with the message list already written; the body sent is byte for byte the
  // one the JSON form gives.
  LLMResponse chat(const MessageListText& messages, const nlohmann::json& tools, const ChatOptions& options = {});

  // The JSON body that chat would send for these arguments (extra_body merged into the top level).
  nlohmann::json build_request_body(const nlohmann::json& messages, const nlohmann::json& tools,
                                    const nlohmann::json* extra_params) const;
  // The headers every request carries, Authorization included.
  common::HttpHeaders request_headers() const;

  // Replaces the connection settings when the key changed; requests in flight keep theirs.
  void update_api_key(const std::string& api_key);

  std::string model() const;
  void set_model(std::string model);
  const std::optional<std::string>& session_id() const { return session_id_; }
  const std::optional<std::string>& run_id() const { return run_id_; }
  std::optional<std::string> base_url() const;

  std::int64_t total_prompt_tokens() const { return total_prompt_tokens_.load(); }
  std::int64_t total_completion_tokens() const { return total_completion_tokens_.load(); }
  // Adds a call's usage to the running totals.
  void add_usage(std::int64_t prompt_tokens, std::int64_t completion_tokens);
  // Dollars for the totals so far; nullopt when the model has no known price.
  std::optional<double> estimated_cost() const;

  // The prompt log numbers its blocks per client: returns the next number (1 for the first call).
  // Bookkeeping of the log, so callable through the const client the hook receives.
  std::uint64_t next_prompt_call_number() const { return prompt_calls_.fetch_add(1) + 1; }
  std::uint64_t prompt_call_count() const { return prompt_calls_.load(); }

 private:
  struct Connection;  // key, endpoint and default headers: what the HTTP client was built with
  struct Attempt;
  struct StreamRun;

  std::shared_ptr<const Connection> current_connection() const;
  nlohmann::json build_request(nlohmann::json messages, const nlohmann::json& tools,
                               const nlohmann::json* extra_params) const;
  void run_prompt_log_hook(const nlohmann::json& messages, const nlohmann::json& tools) const;
  bool prompt_log_hook_set() const;
  // Sends `request`, whose message list is `messages_text` when given (then the request holds a
  // placeholder), retrying without the usage option where a service refuses it.
  LLMResponse send_request(nlohmann::json& request, const std::string* messages_text, const ChatOptions& options);
  void call_with_retry(const std::string& body, StreamRun& run);
  void send_once(const Connection& connection, const std::string& body, StreamRun& run);
  void wait_before_retry(int attempt);
  LLMResponse finish_stream(StreamRun& run);
  static common::HttpHeaders headers_of(const Connection& connection);

  mutable std::recursive_mutex mutex_;  // guards connection_ and model_
  std::shared_ptr<const Connection> connection_;
  std::string model_;
  const std::optional<std::string> session_id_;
  const std::optional<std::string> run_id_;
  const common::HttpHeaders extra_headers_;
  std::unique_ptr<const nlohmann::json> request_params_;
  const LLMTransportOptions transport_;
  std::atomic<std::int64_t> total_prompt_tokens_{0};
  std::atomic<std::int64_t> total_completion_tokens_{0};
  mutable std::atomic<std::uint64_t> prompt_calls_{0};
};

}  // namespace corvane
