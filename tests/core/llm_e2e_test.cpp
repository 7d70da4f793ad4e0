// The model client against the scripted fake_llm server, over real HTTP on loopback.
#include <gmock/gmock.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "common/files.hpp"
#include "src/llm.hpp"
#include "tests/support/case_name.hpp"
#include "tests/support/fake_llm_server.hpp"
#include "tests/support/net.hpp"
#include "tests/support/temp_home.hpp"

namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using FakeLlm = testsupport::FakeLlmServer;

// Exercises the model client end to end against the scripted fake server over real loopback HTTP.
// Each test writes a JSON script of answers (stream chunks, status, body, header delay, stall or
// break points) and starts the server with serve. It then builds a client with client_for, whose
// retry sleeper only records each wait in waits_, so backoff is checked without real delay. Tests
// check the returned response, the thrown error's type and message, the recorded waits and the
// requests the server saw. The last two tests drive the HTTP transport directly: the order of
// headers and data, and the coalescing of reads against a raw socket peer.
json text_script(std::initializer_list<const char*> pieces) {
  json chunks = json::array();
  for (const char* piece : pieces) chunks.push_back({{"content", piece}});
  return {{"chunks", chunks}, {"finish_reason", "stop"}};
}

class LLMEndToEndTest : public testsupport::TempHomeTest {
 protected:
  // Builds a client against base_url with a 2 s connect limit and the given stall and first-byte
  // limits, fixed sampling parameters (temperature 0, max_tokens 100) and an empty set of extra
  // headers.
  std::unique_ptr<corvane::LLM> client_for(const std::string& base_url, const std::string& model = "gpt-4o",
                                           std::optional<std::string> session = std::nullopt,
                                           std::optional<std::string> run = std::nullopt,
                                           std::chrono::seconds stall = std::chrono::seconds(30),
                                           std::chrono::seconds first_byte = std::chrono::seconds(600)) {
    corvane::LLMTransportOptions transport;
    transport.connect_timeout = milliseconds(2000);
    transport.stall_timeout = stall;
    transport.first_byte_timeout = first_byte;
    // The sleeper only records each backoff wait in waits_, so an empty waits_ means no attempt
    // was repeated.
    transport.sleeper = [this](milliseconds wait) { waits_.push_back(wait); };
    return std::make_unique<corvane::LLM>(model, "sk-test-key", base_url, std::move(session), std::move(run),
                                          common::HttpHeaders{}, json{{"temperature", 0}, {"max_tokens", 100}},
                                          std::move(transport));
  }

  // Replaces any earlier server, so a reference returned by an earlier call must not be used after
  // the next one; responses are consumed one per request, in order.
  FakeLlm& serve(const json& responses) {
    server_ = std::make_unique<FakeLlm>(home(), json{{"responses", responses}});
    return *server_;
  }

  // Sends a single user message "hi" with no tools, so any difference in the outcome comes from
  // the server script.
  corvane::LLMResponse chat(corvane::LLM& llm, const corvane::ChatOptions& options = {}) {
    return llm.chat(json::array({{{"role", "user"}, {"content", "hi"}}}), json::array(), options);
  }

  std::vector<milliseconds> waits_;
  std::unique_ptr<FakeLlm> server_;
};

TEST_F(LLMEndToEndTest, StreamsAnswerAndReasoningWithUsage) {
  // Reasoning arrives under two different chunk keys, and both pieces are joined into one thinking
  // text.
  auto& server = serve(json::array({{{"chunks", json::array({{{"reasoning", "Let me "}},
                                                             {{"reasoning_field", "think."}},
                                                             {{"content", "Hello "}},
                                                             {{"content", "world"}}})},
                                     {"finish_reason", "stop"},
                                     {"usage", {{"prompt_tokens", 11}, {"completion_tokens", 7}}}}}));
  const auto llm = client_for(server.base_url());
  std::vector<std::string> tokens, thoughts;
  corvane::ChatOptions options;
  options.on_token = [&](const std::string& t) { tokens.push_back(t); };
  options.on_thinking = [&](const std::string& t) { thoughts.push_back(t); };

  // Answer pieces and reasoning pieces go to separate callbacks as they arrive, and the full texts
  // are also returned.
  const auto response = chat(*llm, options);
  EXPECT_EQ(response.content, "Hello world");
  EXPECT_EQ(response.thinking, "Let me think.");
  EXPECT_THAT(tokens, ElementsAre("Hello ", "world"));
  EXPECT_THAT(thoughts, ElementsAre("Let me ", "think."));
  EXPECT_EQ(response.finish_reason, "stop");
  EXPECT_EQ(response.prompt_tokens, 11);
  EXPECT_EQ(response.completion_tokens, 7);
  // Running totals equal the single call's usage because this client has made exactly one call.
  EXPECT_EQ(llm->total_prompt_tokens(), 11);
  EXPECT_EQ(llm->total_completion_tokens(), 7);
  EXPECT_THAT(waits_, IsEmpty());
}

// Fragments sharing index 0 have their argument strings joined, giving {"path": "a.txt"}; index 1
// repeats id call_1 and is dropped; index 2 becomes the second call, so two calls remain.
TEST_F(LLMEndToEndTest, ToolCallFragmentsJoinedByIndexAndDuplicateIdDropped) {
  // A missing id or name is left out of the fragment, as later fragments of the same call carry
  // only arguments.
  auto frag = [](int index, const char* id, const char* name, const char* args) {
    json f = {{"index", index}, {"arguments", args}};
    if (id) f["id"] = id;
    if (name) f["name"] = name;
    return json{{"tool_calls", json::array({f})}};
  };
  auto& server = serve(json::array(
      {{{"chunks", json::array({frag(0, "call_1", "read_file", "{\"path\": "), frag(0, nullptr, nullptr, "\"a.txt\"}"),
                                frag(1, "call_1", nullptr, ""), frag(2, "call_2", "glob", "{\"pattern\":\"*.md\"}")})},
        {"finish_reason", "tool_calls"}}}));
  const auto llm = client_for(server.base_url());
  const auto response = chat(*llm);
  ASSERT_EQ(response.tool_calls.size(), 2u);
  EXPECT_EQ(response.tool_calls[0].id, "call_1");
  EXPECT_EQ(response.tool_calls[0].name, "read_file");
  // arguments() parses the joined string, so this holds only if both halves were concatenated in
  // index order.
  EXPECT_EQ(response.tool_calls[0].arguments(), (json{{"path", "a.txt"}}));
  EXPECT_EQ(response.tool_calls[1].id, "call_2");
  EXPECT_EQ(response.tool_calls[1].arguments(), (json{{"pattern", "*.md"}}));
  EXPECT_EQ(response.finish_reason, "tool_calls");
}

// One way a stream can end early, with the content and finish reason the client is expected to
// return.
struct BrokenCase {
  const char* name;
  json response;
  std::string content;
  std::string finish_reason;
};
// Lets the test framework print a case by its name instead of dumping its fields.
void PrintTo(const BrokenCase& c, std::ostream* os) {
  *os << c.name;
}

class BrokenStreamTest : public LLMEndToEndTest, public ::testing::WithParamInterface<BrokenCase> {};

TEST_P(BrokenStreamTest, PartialAnswerReturned) {
  auto& server = serve(json::array({GetParam().response}));
  // A 1 s stall limit keeps the stalled case short; the other cases end by a closed connection.
  const auto llm = client_for(server.base_url(), "gpt-4o", std::nullopt, std::nullopt, std::chrono::seconds(1));
  const auto response = chat(*llm);
  EXPECT_EQ(response.content, GetParam().content);
  EXPECT_EQ(response.finish_reason, GetParam().finish_reason);
  EXPECT_TRUE(response.tool_calls.empty());
  // Partial answers are returned, not retried, so no wait may be recorded.
  EXPECT_THAT(waits_, IsEmpty()) << "a stream that began is never sent again";
}

INSTANTIATE_TEST_SUITE_P(
    Breaks, BrokenStreamTest,
    ::testing::Values(
        BrokenCase{
            "closed_after_three_words",
            {{"chunks",
              json::array(
                  {{{"content", "one "}}, {{"content", "two "}}, {{"content", "three"}}, {{"content", " four"}}})},
             {"break_after", 3}},
            "one two three",
            "length"},
        BrokenCase{
            "closed_inside_a_tool_call",
            {{"chunks",
              json::array(
                  {{{"content", "Reading."}},
                   {{"tool_calls",
                     json::array({{{"index", 0}, {"id", "c1"}, {"name", "read_file"}, {"arguments", "{\"pa"}}})}}})},
             {"break_after", 2}},
            "Reading.",
            "tool_truncated"},
        BrokenCase{"stalled_past_the_stall_limit",
                   {{"chunks", json::array({{{"content", "slow"}}})}, {"stall_after", 1}, {"stall_ms", 20000}},
                   "slow",
                   "length"}),
    [](const ::testing::TestParamInfo<BrokenCase>& info) { return std::string(info.param.name); });

// Headers come 2.5 s late, beyond the 1 s stall limit but within the 20 s first-byte limit, so the
// stall limit counts only after data has begun.
TEST_F(LLMEndToEndTest, FirstByteHasItsOwnLimitAndTheStallLimitFollowsIt) {
  // A service that thinks for longer than the stall limit before it answers is waited for ...
  auto& server = serve(json::array(
      {{{"headers_delay_ms", 2500}, {"chunks", json::array({{{"content", "late"}}})}, {"finish_reason", "stop"}}}));
  const auto patient = client_for(server.base_url(), "gpt-4o", std::nullopt, std::nullopt, std::chrono::seconds(1),
                                  std::chrono::seconds(20));
  EXPECT_EQ(chat(*patient).content, "late");
  EXPECT_THAT(waits_, IsEmpty());

  // ... up to the first-byte limit, which fails like any time-out: retried, then a network error.
  const json slow = {{"headers_delay_ms", 4000}, {"chunks", json::array({{{"content", "never"}}})}};
  // Three slow answers cover three attempts; each waits 4 s against a 1 s first-byte limit, so
  // every attempt times out.
  auto& slower = serve(json::array({slow, slow, slow}));
  const auto hasty = client_for(slower.base_url(), "gpt-4o", std::nullopt, std::nullopt, std::chrono::seconds(30),
                                std::chrono::seconds(1));
  EXPECT_THROW(chat(*hasty), corvane::NetworkError);
  // waits_ is still empty from the first half, so these are the two backoff waits of the second
  // client: 1000 ms, then 2000 ms.
  EXPECT_THAT(waits_, ElementsAre(milliseconds(1000), milliseconds(2000)));
}

// A 200 answer that is not an event stream is a provider error and is not retried, so the scripted
// success after it is never requested.
TEST_F(LLMEndToEndTest, SuccessAnswerWithoutAnyEventIsAProviderError) {
  // Gateways answer 200 with an HTML page or plain text; the content type is not looked at.
  const std::string page = "<html><body>" + std::string(300, 'x') + "</body></html>";
  auto& server = serve(json::array({{{"status", 200}, {"body", page}}, text_script({"never"})}));
  const auto llm = client_for(server.base_url());
  try {
    chat(*llm);
    FAIL() << "expected ProviderError";
  } catch (const corvane::ProviderError& error) {
    EXPECT_EQ(error.status(), 200);
    // The message quotes only the first 200 characters of the body: the 12-character opening tag
    // and 188 of the 300 x characters.
    EXPECT_EQ(std::string(error.what()), "HTTP 200: the answer is not an event stream: " + page.substr(0, 200));
  }
  EXPECT_THAT(waits_, IsEmpty());
  EXPECT_EQ(server.requests().size(), 1u);
}

// 60000 nested arrays inside an error object must be refused while parsing, reported as unreadable
// stream data.
TEST_F(LLMEndToEndTest, StreamEventNestedTooDeepIsUnreadable) {
  // Dumping a deep error object would recurse once per level; the parse refuses it first.
  const std::string deep = std::string(60000, '[') + std::string(60000, ']');
  auto& server = serve(json::array({{{"chunks", json::array({{{"raw", "{\"error\":" + deep + "}"}}})}}}));
  const auto llm = client_for(server.base_url());
  try {
    chat(*llm);
    FAIL() << "expected ProviderError";
  } catch (const corvane::ProviderError& error) {
    EXPECT_THAT(std::string(error.what()), ::testing::StartsWith("unreadable stream data: "));
  }
}

TEST_F(LLMEndToEndTest, StreamBrokenBeforeAnythingUsableRaisesTransportError) {
  // The connection is closed before any chunk, so nothing partial can be returned and the
  // transport error reaches the caller.
  auto& server = serve(json::array({{{"chunks", json::array({{{"content", "x"}}})}, {"break_after", 0}}}));
  const auto llm = client_for(server.base_url());
  EXPECT_THROW(chat(*llm), common::HttpError);
}

// One 503 followed by a success costs exactly one 1000 ms wait and two requests.
TEST_F(LLMEndToEndTest, ServerErrorThenSuccessWaitsOneSecond) {
  auto& server = serve(
      json::array({{{"status", 503}, {"body", {{"error", {{"message", "overloaded"}}}}}}, text_script({"fine"})}));
  const auto llm = client_for(server.base_url());
  const auto response = chat(*llm);
  EXPECT_EQ(response.content, "fine");
  EXPECT_THAT(waits_, ElementsAre(milliseconds(1000)));
  EXPECT_EQ(server.requests().size(), 2u);
}

// Three 502 answers use up all attempts, so the fourth, successful script is never reached.
TEST_F(LLMEndToEndTest, ServerErrorsExhaustTheRetries) {
  const json busy = {{"status", 502}, {"body", "bad gateway"}};
  auto& server = serve(json::array({busy, busy, busy, text_script({"never"})}));
  const auto llm = client_for(server.base_url());
  try {
    chat(*llm);
    FAIL() << "expected ProviderError";
  } catch (const corvane::ProviderError& error) {
    // A plain-text error body becomes the message as it stands.
    EXPECT_STREQ(error.what(), "bad gateway");
    EXPECT_EQ(error.status(), 502);
  }
  EXPECT_THAT(waits_, ElementsAre(milliseconds(1000), milliseconds(2000)));
  EXPECT_EQ(server.requests().size(), 3u);
}

// An error answer, the message it must produce and a predicate that checks the exception's
// concrete type.
struct ErrorCase {
  const char* name;
  json response;
  std::string message;
  std::function<bool(const std::exception&)> is_kind;
};
void PrintTo(const ErrorCase& c, std::ostream* os) {
  *os << c.name;
}

class ErrorAnswerTest : public LLMEndToEndTest, public ::testing::WithParamInterface<ErrorCase> {};

// Each of these statuses ends the call at once: one request, no waits, a mapped error.
TEST_P(ErrorAnswerTest, MappedWithoutRetry) {
  auto& server = serve(json::array({GetParam().response, text_script({"never"})}));
  const auto llm = client_for(server.base_url());
  try {
    chat(*llm);
    FAIL() << "expected an error";
  } catch (const corvane::LLMError& error) {
    EXPECT_EQ(error.what(), GetParam().message);
    EXPECT_TRUE(GetParam().is_kind(error)) << typeid(error).name();
  }
  EXPECT_THAT(waits_, IsEmpty());
  EXPECT_EQ(server.requests().size(), 1u);
}

// True when the exception is a Kind or derives from it.
template <typename Kind>
bool is(const std::exception& error) {
  return dynamic_cast<const Kind*>(&error) != nullptr;
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, ErrorAnswerTest,
    ::testing::Values(ErrorCase{"unauthorized",
                                {{"status", 401}, {"body", {{"error", {{"message", "invalid key"}}}}}},
                                "Access token expired",
                                is<corvane::AuthenticationFailed>},
                      ErrorCase{"rate_limited",
                                {{"status", 429}, {"body", "slow down"}},
                                "Insufficient credits",
                                is<corvane::CreditsInsufficient>},
                      ErrorCase{"bad_request_with_openai_error",
                                {{"status", 400},
                                 {"body", {{"error", {{"message", "max_tokens too large"}, {"type", "x"}}}}}},
                                "max_tokens too large",
                                is<corvane::ProviderError>},
                      ErrorCase{"not_found_with_plain_body",
                                {{"status", 404}, {"body", "  no such model \n"}},
                                "no such model",
                                is<corvane::ProviderError>},
                      ErrorCase{"forbidden_without_body", {{"status", 403}}, "HTTP 403", is<corvane::ProviderError>}),
    [](const ::testing::TestParamInfo<ErrorCase>& info) { return std::string(info.param.name); });

TEST_F(LLMEndToEndTest, ConnectionFailuresBecomeNetworkErrorAfterTwoWaits) {
  // No server is started on this port, so every connect fails.
  const auto llm = client_for("http://127.0.0.1:" + std::to_string(testsupport::free_loopback_port()) + "/v1");
  try {
    chat(*llm);
    FAIL() << "expected NetworkError";
  } catch (const corvane::NetworkError& error) {
    // Connection failures across all three attempts end in one generic network error after the
    // same 1000 and 2000 ms waits.
    EXPECT_STREQ(error.what(), "Network error");
  }
  EXPECT_THAT(waits_, ElementsAre(milliseconds(1000), milliseconds(2000)));
}

TEST_F(LLMEndToEndTest, CancelDuringStalledStreamReturnsWhatArrived) {
  // After the stall the server breaks the connection: without a cancel the answer would end as
  // "length", so "cancelled" shows the cancel test ran while no data came.
  auto& server = serve(json::array({{{"chunks", json::array({{{"content", "partial"}}, {{"content", " more"}}})},
                                     {"stall_after", 1},
                                     {"stall_ms", 20000},
                                     {"break_after", 1}}}));
  const auto llm = client_for(server.base_url());
  std::atomic<bool> got_token{false};
  // Counts cancel polls made after the first token; the cancel returns true on the second of them.
  std::atomic<int> polls_after_token{0};
  corvane::ChatOptions options;
  options.on_token = [&](const std::string&) { got_token = true; };
  // Cancelling on the second poll after a token proves the client kept polling while no data came,
  // not only when a chunk arrived.
  options.should_cancel = [&] { return got_token && ++polls_after_token >= 2; };
  const auto response = chat(*llm, options);
  EXPECT_EQ(response.finish_reason, "cancelled");
  EXPECT_EQ(response.content, "partial");
  EXPECT_GE(polls_after_token.load(), 2);
}

TEST_F(LLMEndToEndTest, RequestHeadersAndBodyAsReceived) {
  auto& server = serve(json::array({text_script({"a"}), text_script({"b"})}));
  // The session and run ids passed here must reach the server as headers.
  const auto llm = client_for(server.base_url(), "deepseek-chat", "sess-1", "run-9");
  chat(*llm);
  // The new key applies to the next request, as the second Authorization header shows.
  llm->update_api_key("xy-other-key");
  chat(*llm);

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  const json& first = requests[0];
  EXPECT_EQ(first["path"], "/v1/chat/completions");
  EXPECT_EQ(first["headers"]["x-version"], "2.2.4");
  EXPECT_EQ(first["headers"]["x-session-id"], "sess-1");
  EXPECT_EQ(first["headers"]["x-query-id"], "run-9");
  // As the fake server records it, the key shows only its first four characters followed by ****.
  EXPECT_EQ(first["headers"]["Authorization"], "Bearer sk-t****");
  EXPECT_EQ(requests[1]["headers"]["Authorization"], "Bearer xy-o****");
  const json& body = first["body"];
  EXPECT_EQ(body["model"], "deepseek-chat");
  // For this model the body asks for high reasoning effort and enables thinking in two forms.
  EXPECT_EQ(body["reasoning_effort"], "high");
  EXPECT_EQ(body["thinking"], (json{{"type", "enabled"}}));
  EXPECT_EQ(body["chat_template_kwargs"], (json{{"thinking", true}}));
  // Usage is requested in the stream, which is how the token totals in the first test are filled.
  EXPECT_EQ(body["stream_options"], (json{{"include_usage", true}}));
  EXPECT_EQ(body["max_tokens"], 100);
  // The extra parameters are merged into the body as top-level fields, as max_tokens shows, and no
  // extra_body field is sent.
  EXPECT_FALSE(body.contains("extra_body"));
}

TEST_F(LLMEndToEndTest, PromptLogHookSeesEachCallOnceBeforeRetries) {
  // The first chat meets a 500 and succeeds on the retry, the second succeeds at once: three
  // requests for two chats.
  auto& server = serve(json::array({{{"status", 500}, {"body", "boom"}}, text_script({"ok"}), text_script({"ok"})}));
  const auto llm = client_for(server.base_url(), "gpt-4o", "sess-2", "run-3");
  struct Seen {
    std::uint64_t number;
    std::string model;
    std::string session;
    std::string run;
    std::size_t messages;
    std::size_t tools;
  };
  std::vector<Seen> seen;
  // The hook captures the local vector, so it is cleared before the test ends.
  corvane::set_prompt_log_hook([&](const corvane::LLM& client, const json& messages, const json& tools) {
    seen.push_back({client.next_prompt_call_number(), client.model(), client.session_id().value_or(""),
                    client.run_id().value_or(""), messages.size(), tools.size()});
    // The chat still succeeds, which shows an exception from the hook is not passed on to the
    // caller.
    throw std::runtime_error("a failing prompt log never reaches the caller");
  });
  const json tools = json::array({{{"type", "function"}, {"function", {{"name", "glob"}}}}});
  const json messages = json::array({{{"role", "system"}, {"content", "s"}}, {{"role", "user"}, {"content", "u"}}});
  llm->chat(messages, tools);
  llm->chat(messages, json::array());
  corvane::set_prompt_log_hook(nullptr);

  ASSERT_EQ(seen.size(), 2u) << "one hook call per chat, not per attempt";
  // Numbers come from next_prompt_call_number at hook time, so they count chats from 1 without
  // gaps despite the retry.
  EXPECT_EQ(seen[0].number, 1u);
  EXPECT_EQ(seen[1].number, 2u);
  EXPECT_EQ(seen[0].model, "gpt-4o");
  EXPECT_EQ(seen[0].session, "sess-2");
  EXPECT_EQ(seen[0].run, "run-3");
  EXPECT_EQ(seen[0].messages, 2u);
  EXPECT_EQ(seen[0].tools, 1u);
  EXPECT_EQ(seen[1].tools, 0u);
  EXPECT_EQ(llm->prompt_call_count(), 2u);
  EXPECT_EQ(server.requests().size(), 3u);
}

TEST_F(LLMEndToEndTest, ErrorObjectInsideTheStreamIsAProviderError) {
  // A raw event carrying an error object ends the call with that error's message.
  auto& server =
      serve(json::array({{{"chunks", json::array({{{"raw", R"({"error":{"message":"upstream model crashed"}})"}}})}}}));
  const auto llm = client_for(server.base_url());
  try {
    chat(*llm);
    FAIL() << "expected ProviderError";
  } catch (const corvane::ProviderError& error) {
    EXPECT_STREQ(error.what(), "upstream model crashed");
  }
}

// The transport underneath: headers reach the caller before body data, and header names match
// in any letter case.
TEST_F(LLMEndToEndTest, HttpClientDeliversHeadersFirst) {
  // The first answer is streamed with a custom header; the second is a plain 418 answer.
  auto& server = serve(json::array({{{"headers", {{"X-Trace", "t1"}}}, {"chunks", json::array({{{"content", "a"}}})}},
                                    {{"status", 418}, {"headers", {{"X-Trace", "t2"}}}, {"body", "teapot"}}}));
  common::HttpRequest request;
  request.method = "POST";
  request.url = server.base_url() + "/chat/completions";
  request.body = "{}";
  std::vector<std::string> order;
  common::HttpCallbacks callbacks;
  // Records the order of callbacks, so a status before any data and a single headers call can be
  // checked.
  callbacks.on_headers = [&](long status, const common::HttpHeaders&) { order.push_back(std::to_string(status)); };
  callbacks.on_data = [&](std::string_view) {
    order.push_back("data");
    return true;
  };
  const auto streamed = common::http_send(request, callbacks);
  ASSERT_GE(order.size(), 2u);
  EXPECT_EQ(order.front(), "200");
  EXPECT_EQ(std::count(order.begin(), order.end(), "200"), 1);
  EXPECT_EQ(streamed.header("x-trace"), "t1");
  // When on_data takes the data, the returned result keeps the headers but no body.
  EXPECT_TRUE(streamed.body.empty()) << "the caller took the body";

  // Without callbacks the whole body is collected into the result.
  const auto answered = common::http_send(request);
  EXPECT_EQ(answered.status, 418);
  EXPECT_EQ(answered.body, "teapot");
  // Header lookup ignores letter case: upper, lower and mixed all match.
  EXPECT_EQ(answered.header("X-TRACE"), "t2");
  EXPECT_EQ(answered.header("x-missing"), std::nullopt);
}

// A stream of many small writes is read a few milliseconds at a time when the caller asks for it,
// not once per write, and nothing of it is lost or reordered. The peer sends a plain body (no
// chunked coding), so each read reaches the caller as one piece.
TEST(HttpClientTest, CoalescesReadsOfASlowTrickle) {
  // Sixty writes about 1 ms apart give a body like "0,1,...,59," over roughly 60 ms.
  constexpr int WRITES = 60;
  int port = 0;
  // The listener accepts one connection; port receives the number it was bound to.
  const int listener = testsupport::listen_on_loopback(1, port);
  std::string expected;
  for (int i = 0; i < WRITES; ++i) expected += std::to_string(i) + ",";
  std::thread peer([listener] {
    const int conn = ::accept(listener, nullptr, nullptr);
    if (conn < 0) return;
    std::string request;
    char buffer[4096];
    // Reads until the blank line that ends the request head; the request body is not needed.
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::read(conn, buffer, sizeof buffer);
      if (n <= 0) break;
      request.append(buffer, static_cast<std::size_t>(n));
    }
    // Without a length or chunked coding, the body ends when the peer closes the connection.
    const std::string head = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n";
    [[maybe_unused]] ssize_t ignored = ::write(conn, head.data(), head.size());
    for (int i = 0; i < WRITES; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      const std::string piece = std::to_string(i) + ",";
      ignored = ::write(conn, piece.data(), piece.size());
    }
    ::close(conn);
  });
  common::HttpRequest request;
  request.url = "http://127.0.0.1:" + std::to_string(port) + "/";
  // With an 8 ms coalescing window, each read gathers several of the 1 ms writes.
  request.coalesce_reads = std::chrono::milliseconds(8);
  int reads = 0;
  std::string body;
  common::HttpCallbacks callbacks;
  callbacks.on_data = [&](std::string_view data) {
    ++reads;
    body.append(data);
    return true;
  };
  common::http_send(request, callbacks);
  peer.join();
  ::close(listener);
  EXPECT_EQ(body, expected);
  // 60 writes over roughly 60 ms in 8 ms reads should take about 8 reads; 20 leaves room for timer
  // slack while still failing one read per write.
  EXPECT_LE(reads, WRITES / 3) << "about one read per write over a stream of " << WRITES << " ms";
}

}  // namespace
