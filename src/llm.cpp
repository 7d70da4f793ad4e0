#include "src/llm.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>
#include <nlohmann/json.hpp>
#include <thread>
#include <utility>

#include "common/json_util.hpp"
#include "common/sse.hpp"
#include "common/strings.hpp"
#include "common/utf8.hpp"
#include "src/config.hpp"
#include "src/llm_stream.hpp"
#include "src/logging.hpp"
#include "src/version.hpp"

namespace corvane {
namespace {

constexpr int MAX_ATTEMPTS = 3;
// An error answer's body is read for its message only; a runaway body is not kept whole.
constexpr std::size_t ERROR_BODY_LIMIT = 64 * 1024;
constexpr std::chrono::microseconds STREAM_READ_COALESCING{1000};
// How much of a success answer that is not an event stream the error quotes.
constexpr std::size_t NON_STREAM_QUOTE_CHARS = 200;

const common::Logger& log() {
  static const common::Logger logger = get_logger("llm");
  return logger;
}

std::mutex& hook_mutex() {
  static std::mutex mutex;
  return mutex;
}

PromptLogHook& hook_slot() {
  static PromptLogHook hook;
  return hook;
}

bool same_header_name(std::string_view a, std::string_view b) {
  return common::to_lower_ascii(a) == common::to_lower_ascii(b);
}

void set_header(common::HttpHeaders& headers, const std::string& name, const std::string& value) {
  for (auto& header : headers) {
    if (same_header_name(header.first, name)) {
      header.second = value;
      return;
    }
  }
  headers.emplace_back(name, value);
}

// The text of a service error answer: the OpenAI-style error message, else the body, else the status.
std::string service_error_text(long status, const std::string& body) {
  try {
    const auto parsed = common::parse_json(body);
    if (parsed.is_object()) {
      const auto error = parsed.find("error");
      if (error != parsed.end() && error->is_object()) {
        const auto message = error->find("message");
        if (message != error->end() && message->is_string() && !message->get<std::string>().empty()) {
          return message->get<std::string>();
        }
      } else if (error != parsed.end() && error->is_string() && !error->get<std::string>().empty()) {
        return error->get<std::string>();
      }
    }
  } catch (const nlohmann::json::exception&) {
    // Not JSON: the body text itself is the message.
  }
  const auto trimmed = common::trim(body);
  if (!trimmed.empty()) return std::string(trimmed);
  return fmt::format("HTTP {}", status);
}

// An error answer of the service, before it is mapped to one of the client's error kinds.
struct ServiceAnswer {
  long status;
  std::string message;
};

// A failure of the stream data itself (an error object or unreadable JSON inside the stream).
class StreamDataError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace

void set_prompt_log_hook(PromptLogHook hook) {
  std::lock_guard lock(hook_mutex());
  hook_slot() = std::move(hook);
}

// ---- ToolCall and LLMResponse ----

ToolCall::ToolCall(std::string id_, std::string name_, nlohmann::json arguments)
    : id(std::move(id_)),
      name(std::move(name_)),
      arguments_(std::make_shared<const nlohmann::json>(std::move(arguments))) {}

nlohmann::json LLMResponse::message() const {
  nlohmann::json message = {{"role", "assistant"}, {"content", content}};
  if (tool_calls.empty()) return message;
  message["reasoning_content"] = thinking;
  auto calls = nlohmann::json::array();
  for (const auto& call : tool_calls) {
    calls.push_back(
        {{"id", call.id},
         {"type", "function"},
         {"function", {{"name", call.name}, {"arguments", common::dump_json(call.arguments(), -1, true)}}}});
  }
  message["tool_calls"] = std::move(calls);
  return message;
}

std::optional<ModelPrice> model_price(const std::string& model) {
  static const std::array<std::pair<std::string_view, ModelPrice>, 18> prices{{
      {"gpt-5.4", {2.5, 15}},
      {"gpt-5.4-mini", {0.75, 4.5}},
      {"gpt-5.4-nano", {0.2, 1.25}},
      {"o4-mini", {1.1, 4.4}},
      {"gpt-4.1", {2, 8}},
      {"gpt-4.1-mini", {0.4, 1.6}},
      {"gpt-4.1-nano", {0.1, 0.4}},
      {"gpt-4o", {2.5, 10}},
      {"gpt-4o-mini", {0.15, 0.6}},
      {"deepseek-chat", {0.27, 1.1}},
      {"deepseek-reasoner", {0.55, 2.19}},
      {"claude-opus-4-6", {5, 25}},
      {"claude-sonnet-4-6", {3, 15}},
      {"claude-haiku-4-5", {1, 5}},
      {"qwen3-max", {0.78, 3.9}},
      {"qwen3-plus", {0.26, 0.78}},
      {"qwen-max", {0.78, 3.9}},
      {"kimi-k2.5", {0.6, 3}},
  }};
  for (const auto& [name, price] : prices) {
    if (name == model) return price;
  }
  return std::nullopt;
}

// ---- LLM: construction and settings ----

struct LLM::Connection {
  std::string api_key;
  std::optional<std::string> base_url;
  common::HttpHeaders default_headers;
};

LLM::LLM(std::string model, std::string api_key, std::optional<std::string> base_url,
         std::optional<std::string> session_id, std::optional<std::string> run_id, common::HttpHeaders extra_headers,
         const nlohmann::json& request_params, LLMTransportOptions transport)
    : model_(std::move(model)),
      session_id_(std::move(session_id)),
      run_id_(std::move(run_id)),
      extra_headers_(std::move(extra_headers)),
      request_params_(std::make_unique<const nlohmann::json>(request_params.is_object() ? request_params
                                                                                        : nlohmann::json::object())),
      transport_(std::move(transport)) {
  common::HttpHeaders headers{{"x-version", std::string(VERSION)}};
  if (session_id_) headers.emplace_back("x-session-id", *session_id_);
  if (run_id_) headers.emplace_back("x-query-id", *run_id_);
  for (const auto& [name, value] : extra_headers_) set_header(headers, name, value);
  connection_ = std::make_shared<const Connection>(Connection{std::move(api_key), std::move(base_url), headers});
}

std::unique_ptr<LLM> LLM::from_config(const Config& config, std::optional<std::string> session_id,
                                      std::optional<std::string> run_id, common::HttpHeaders extra_headers,
                                      LLMTransportOptions transport) {
  const nlohmann::json params = {{"temperature", config.temperature}, {"max_tokens", config.max_tokens}};
  transport.first_byte_timeout = std::chrono::seconds(std::max<std::int64_t>(0, config.first_byte_timeout));
  return std::make_unique<LLM>(config.model, config.api_key, config.base_url, std::move(session_id), std::move(run_id),
                               std::move(extra_headers), params, std::move(transport));
}

LLM::~LLM() = default;

std::shared_ptr<const LLM::Connection> LLM::current_connection() const {
  std::lock_guard lock(mutex_);
  return connection_;
}

void LLM::update_api_key(const std::string& api_key) {
  // The key is compared under the lock only: an unlocked first look would race with a writer.
  std::lock_guard lock(mutex_);
  if (connection_->api_key == api_key) return;
  connection_ =
      std::make_shared<const Connection>(Connection{api_key, connection_->base_url, connection_->default_headers});
}

std::string LLM::model() const {
  std::lock_guard lock(mutex_);
  return model_;
}

void LLM::set_model(std::string model) {
  std::lock_guard lock(mutex_);
  model_ = std::move(model);
}

std::optional<std::string> LLM::base_url() const {
  return current_connection()->base_url;
}

common::HttpHeaders LLM::headers_of(const Connection& connection) {
  common::HttpHeaders headers{{"Authorization", "Bearer " + connection.api_key},
                              {"Content-Type", "application/json"},
                              {"Accept", "text/event-stream"}};
  for (const auto& [name, value] : connection.default_headers) set_header(headers, name, value);
  return headers;
}

common::HttpHeaders LLM::request_headers() const {
  return headers_of(*current_connection());
}

void LLM::add_usage(std::int64_t prompt_tokens, std::int64_t completion_tokens) {
  total_prompt_tokens_ += prompt_tokens;
  total_completion_tokens_ += completion_tokens;
}

std::optional<double> LLM::estimated_cost() const {
  const auto price = model_price(model());
  if (!price) return std::nullopt;
  return static_cast<double>(total_prompt_tokens()) * price->input / 1'000'000.0 +
         static_cast<double>(total_completion_tokens()) * price->output / 1'000'000.0;
}

// ---- Request building ----

nlohmann::json LLM::build_request(nlohmann::json messages, const nlohmann::json& tools,
                                  const nlohmann::json* extra_params) const {
  const std::string model_name = model();
  nlohmann::json request = nlohmann::json::object();
  request["model"] = model_name;
  request["messages"] = std::move(messages);  // long conversations: never copy the message list
  request["stream"] = true;
  for (const auto& [key, value] : request_params_->items()) request[key] = value;

  const bool has_extra = extra_params != nullptr && extra_params->is_object() && !extra_params->empty();
  if (has_extra) {
    for (const auto& [key, value] : extra_params->items()) {
      if (key == "extra_body") continue;
      request[key] = value;
    }
    const auto extra_body = extra_params->find("extra_body");
    if (extra_body != extra_params->end() && extra_body->is_object()) {
      nlohmann::json merged = request.contains("extra_body") && request["extra_body"].is_object()
                                  ? request["extra_body"]
                                  : nlohmann::json::object();
      for (const auto& [key, value] : extra_body->items()) merged[key] = value;
      request["extra_body"] = std::move(merged);
    }
  } else if (model_name.rfind("deepseek-", 0) == 0) {
    if (!request.contains("reasoning_effort")) request["reasoning_effort"] = "high";
    if (!request.contains("extra_body") || !request["extra_body"].is_object()) {
      request["extra_body"] = nlohmann::json::object();
    }
    if (!request["extra_body"].contains("thinking")) request["extra_body"]["thinking"] = {{"type", "enabled"}};
  }
  if (!request.contains("extra_body") || !request["extra_body"].is_object()) {
    request["extra_body"] = nlohmann::json::object();
  }
  if (!request["extra_body"].contains("chat_template_kwargs")) {
    request["extra_body"]["chat_template_kwargs"] = {{"thinking", true}};
  }
  if (tools.is_array() && !tools.empty()) request["tools"] = tools;
  request["stream_options"] = {{"include_usage", true}};
  return request;
}

namespace {

// The wire text of `request`, built in place so the message list is never copied: `extra_body` fields
// go to the top level over what is there, then the request is put back as it was.
std::string wire_text(nlohmann::json& request) {
  const auto extra = request.find("extra_body");
  if (extra == request.end()) return common::dump_json(request);
  nlohmann::json extra_fields = std::move(*extra);
  request.erase("extra_body");
  std::vector<std::pair<std::string, std::optional<nlohmann::json>>> replaced;
  if (extra_fields.is_object()) {
    for (const auto& [key, value] : extra_fields.items()) {
      const auto existing = request.find(key);
      replaced.emplace_back(key, existing == request.end() ? std::nullopt : std::optional(std::move(*existing)));
      request[key] = value;
    }
  }
  std::string text = common::dump_json(request);
  for (auto it = replaced.rbegin(); it != replaced.rend(); ++it) {
    if (it->second) {
      request[it->first] = std::move(*it->second);
    } else {
      request.erase(it->first);
    }
  }
  request["extra_body"] = std::move(extra_fields);
  return text;
}

// Stands for a message list given as text. No parsed or built value is ever discarded, so a request
// field that replaced it (a "messages" among the extra parameters) is told apart.
nlohmann::json messages_placeholder() {
  return nlohmann::json(nlohmann::json::value_t::discarded);
}

// The wire form as JSON (for tests and callers that want to inspect the body).
nlohmann::json wire_body(const nlohmann::json& request) {
  nlohmann::json body = request;
  const auto extra = body.find("extra_body");
  if (extra == body.end()) return body;
  nlohmann::json extra_fields = std::move(*extra);
  body.erase("extra_body");
  if (extra_fields.is_object()) {
    for (auto& [key, value] : extra_fields.items()) body[key] = std::move(value);
  }
  return body;
}

// The wire text of `request` with `messages` (the text of the list) where its placeholder stands:
// the top-level object is written member by member as the library's dump writes it (keys in order,
// no blanks), so the result is byte for byte the dump of the request holding the list.
std::string wire_text_with(const nlohmann::json& request, const std::string& messages) {
  const nlohmann::json body = wire_body(request);  // small: the list is not in it
  std::string out;
  out.reserve(messages.size() + 4096);
  out += '{';
  bool first = true;
  for (const auto& [key, value] : body.items()) {
    if (!first) out += ',';
    first = false;
    out += common::dump_json(nlohmann::json(key));
    out += ':';
    if (key == "messages" && value.is_discarded()) {
      out += messages;
    } else {
      out += common::dump_json(value);
    }
  }
  out += '}';
  return out;
}

}  // namespace

void MessageListText::append(const nlohmann::json& message) {
  if (text_.empty()) text_ = "[]";
  text_.pop_back();
  if (text_.size() > 1) text_ += ',';
  text_ += common::dump_json(message);
  text_ += ']';
}

nlohmann::json LLM::build_request_body(const nlohmann::json& messages, const nlohmann::json& tools,
                                       const nlohmann::json* extra_params) const {
  return wire_body(build_request(messages, tools, extra_params));
}

// ---- Sending, retrying and reading ----

// One chat call's stream: the accumulator, how far the current attempt got, and what stopped it.
struct LLM::StreamRun {
  explicit StreamRun(const ChatOptions& options)
      : options(options), accumulator(options.on_token, options.on_thinking) {}

  const ChatOptions& options;
  StreamAccumulator accumulator;
  long status = 0;
  std::string error_body;
  bool streaming = false;  // a success answer has begun; from here on failures are read failures
  bool cancelled = false;
  bool done = false;  // "[DONE]" arrived
  bool saw_event = false;
  std::string body_head;  // the start of a success answer, quoted when it holds no event at all
  std::exception_ptr read_error;
  std::exception_ptr caller_error;  // thrown by the caller's callbacks; passed on unchanged

  bool cancel_requested() {
    if (!cancelled && options.should_cancel && options.should_cancel()) cancelled = true;
    return cancelled;
  }

  void on_event(const common::SseEvent& event) {
    saw_event = true;
    if (done || cancelled) return;
    if (common::trim(event.data) == "[DONE]") {
      done = true;
      return;
    }
    if (cancel_requested()) return;
    if (accumulator.add_usual_chunk(event.data)) return;
    nlohmann::json chunk;
    try {
      chunk = common::parse_json(event.data);
    } catch (const nlohmann::json::exception& error) {
      throw StreamDataError(std::string("unreadable stream data: ") + error.what());
    }
    if (chunk.is_object()) {
      const auto error = chunk.find("error");
      if (error != chunk.end() && !error->is_null()) {
        throw StreamDataError(service_error_text(status, common::dump_json(nlohmann::json{{"error", *error}})));
      }
    }
    accumulator.add_chunk(chunk);
  }
};

void LLM::send_once(const Connection& connection, const std::string& body, StreamRun& run) {
  run.status = 0;
  run.error_body.clear();
  run.body_head.clear();
  run.streaming = false;

  common::HttpRequest request;
  request.method = "POST";
  request.url = connection.base_url.value_or(default_base_url()) + "/chat/completions";
  request.headers = headers_of(connection);
  request.body_view = body;  // megabytes for a long conversation: lent, not copied
  request.connect_timeout = transport_.connect_timeout;
  request.stall_timeout = transport_.stall_timeout;
  request.first_byte_timeout = transport_.first_byte_timeout;
  // Services write one event per token; reading them a millisecond at a time instead of waking for
  // each costs far less CPU, and nobody sees a token that late.
  request.coalesce_reads = STREAM_READ_COALESCING;

  common::SseParser parser([&run](const common::SseEvent& event) { run.on_event(event); });
  common::HttpCallbacks callbacks;
  callbacks.on_headers = [&run](long status, const common::HttpHeaders&) {
    run.status = status;
    run.streaming = status >= 200 && status < 300;
  };
  callbacks.on_data = [&run, &parser](std::string_view data) {
    if (!run.streaming) {
      if (run.error_body.size() < ERROR_BODY_LIMIT) run.error_body.append(data.substr(0, ERROR_BODY_LIMIT));
      return true;
    }
    // Bytes, not characters: four per character is enough to quote the first 200 of them.
    if (!run.saw_event && run.body_head.size() < NON_STREAM_QUOTE_CHARS * 4) {
      run.body_head.append(data.substr(0, NON_STREAM_QUOTE_CHARS * 4 - run.body_head.size()));
    }
    try {
      parser.feed(data);
    } catch (const StreamDataError&) {
      run.read_error = std::current_exception();
      return false;
    } catch (...) {
      run.caller_error = std::current_exception();
      return false;
    }
    return !run.cancelled && !run.done;
  };
  callbacks.on_progress = [&run](std::uint64_t, std::uint64_t) {
    try {
      return !run.cancel_requested();
    } catch (...) {
      run.caller_error = std::current_exception();
      return false;
    }
  };

  try {
    common::http_send(request, callbacks);
    if (run.streaming && !run.done && !run.cancelled) parser.finish();
  } catch (const common::HttpError& error) {
    if (run.caller_error) std::rethrow_exception(run.caller_error);
    // Stopping at "[DONE]", on cancel or on bad stream data is our own doing, not a failure.
    if (run.done || run.cancelled || run.read_error) return;
    if (!run.streaming) throw;
    run.read_error = std::current_exception();
  } catch (const StreamDataError&) {
    run.read_error = std::current_exception();
  }
}

void LLM::wait_before_retry(int attempt) {
  const std::chrono::milliseconds wait(1000LL << (attempt - 1));
  if (transport_.sleeper) {
    transport_.sleeper(wait);
  } else {
    std::this_thread::sleep_for(wait);
  }
}

void LLM::call_with_retry(const std::string& body, StreamRun& run) {
  for (int attempt = 1;; ++attempt) {
    const auto connection = current_connection();
    std::string error_text;
    try {
      send_once(*connection, body, run);
      if (run.cancelled) return;
      if (run.streaming && !run.saw_event && !run.read_error) {
        // An HTML page or plain text from a gateway: without this the turn would end "done" with an
        // empty answer. The content type is not trusted either way; some gateways mislabel streams.
        const std::string message = fmt::format("HTTP {}: the answer is not an event stream: {}", run.status,
                                                common::utf8_prefix(run.body_head, NON_STREAM_QUOTE_CHARS));
        log().error("LLM API error (not retrying) — status={} error={}", run.status, message);
        throw ProviderError(message, run.status);
      }
      if (run.streaming) return;
      const std::string message = service_error_text(run.status, run.error_body);
      if (run.status == 401 || run.status == 429) {
        log().error("LLM API error (not retrying) — status={} error={}", run.status, message);
        if (run.status == 401) throw AuthenticationFailed();
        throw CreditsInsufficient();
      }
      if (run.status < 500 || attempt >= MAX_ATTEMPTS) {
        log().error("LLM API error (not retrying) — status={} error={}", run.status, message);
        throw ProviderError(message, run.status);
      }
      error_text = fmt::format("HTTP {}: {}", run.status, message);
    } catch (const common::HttpError& error) {
      if (error.kind() == common::HttpErrorKind::Cancelled) throw;
      if (attempt >= MAX_ATTEMPTS) {
        log().error("LLM call failed after {} retries — error={}", MAX_ATTEMPTS, error.what());
        throw NetworkError();
      }
      error_text = error.what();
    }
    log().warning("LLM transient error, retrying — attempt={}/{} wait={}s error={}", attempt, MAX_ATTEMPTS,
                  1 << (attempt - 1), error_text);
    wait_before_retry(attempt);
    if (run.cancel_requested()) return;
  }
}

bool LLM::prompt_log_hook_set() const {
  std::lock_guard lock(hook_mutex());
  return static_cast<bool>(hook_slot());
}

void LLM::run_prompt_log_hook(const nlohmann::json& messages, const nlohmann::json& tools) const {
  PromptLogHook hook;
  {
    std::lock_guard lock(hook_mutex());
    hook = hook_slot();
  }
  if (!hook) return;
  try {
    hook(*this, messages, tools);
  } catch (const std::exception& error) {
    log().debug("prompt dump failed — error={}", error.what());
  }
}

LLMResponse LLM::chat(nlohmann::json messages, const nlohmann::json& tools, const ChatOptions& options) {
  run_prompt_log_hook(messages, tools);
  nlohmann::json request = build_request(std::move(messages), tools, options.extra_params);
  return send_request(request, nullptr, options);
}

LLMResponse LLM::chat(const MessageListText& messages, const nlohmann::json& tools, const ChatOptions& options) {
  if (prompt_log_hook_set()) {
    // Only the prompt log wants the tree; the text is ours, so it reads back as it was written.
    const auto parsed = common::parse_json_or_discarded(messages.text(), std::numeric_limits<std::size_t>::max());
    run_prompt_log_hook(parsed.is_array() ? parsed : nlohmann::json::array(), tools);
  }
  nlohmann::json request = build_request(messages_placeholder(), tools, options.extra_params);
  return send_request(request, &messages.text(), options);
}

LLMResponse LLM::send_request(nlohmann::json& request, const std::string* messages_text, const ChatOptions& options) {
  StreamRun run(options);
  try {
    call_with_retry(messages_text ? wire_text_with(request, *messages_text) : wire_text(request), run);
  } catch (const LLMError&) {
    throw;
  } catch (const common::HttpError&) {
    throw;
  } catch (const std::exception&) {
    // Neither a service answer nor a transport failure: some services reject the usage option.
    if (run.streaming || run.caller_error) throw;
    log().debug("stream_options not supported by provider, retrying without");
    request.erase("stream_options");
    call_with_retry(messages_text ? wire_text_with(request, *messages_text) : wire_text(request), run);
  }
  return finish_stream(run);
}

LLMResponse LLM::finish_stream(StreamRun& run) {
  LLMResponse response;
  if (run.cancelled) {
    log().info("LLM stream cancelled by request");
    response = run.accumulator.finish_cancelled();
  } else if (run.read_error) {
    std::string reason;
    try {
      std::rethrow_exception(run.read_error);
    } catch (const std::exception& error) {
      reason = error.what();
    }
    auto partial = run.accumulator.finish_broken();
    if (!partial) {
      try {
        std::rethrow_exception(run.read_error);
      } catch (const StreamDataError& error) {
        throw ProviderError(error.what(), run.status);
      }
    }
    log().warning("LLM stream interrupted, returning the partial answer — finish_reason={} error={}",
                  partial->finish_reason, reason);
    response = std::move(*partial);
  } else {
    response = run.accumulator.finish();
  }
  add_usage(response.prompt_tokens, response.completion_tokens);
  const auto cost = estimated_cost();
  log().debug(
      "LLM call finished — prompt_tokens={} completion_tokens={} total_prompt_tokens={} "
      "total_completion_tokens={} cost={}",
      response.prompt_tokens, response.completion_tokens, total_prompt_tokens(), total_completion_tokens(),
      cost ? fmt::format("${:.6f}", *cost) : std::string("N/A"));
  return response;
}

}  // namespace corvane
