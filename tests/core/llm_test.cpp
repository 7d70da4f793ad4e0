/*
 * Tests for the LLM client in three parts: how it builds each request body and its headers, how a
 * StreamAccumulator turns streamed chunks into one LLMResponse, and how token totals become a cost
 * estimate. Request and header tests build a client through make_llm and inspect
 * build_request_body and request_headers directly. Stream tests feed hand-made chunk JSON to
 * add_chunk and then close the stream with finish, finish_broken or finish_cancelled. The
 * LLMResponse tests check the assistant message that carries tool calls back into the
 * conversation.
 */
#include "src/llm.hpp"

#include <gmock/gmock.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "src/llm_stream.hpp"
#include "tests/support/case_name.hpp"
#include "tests/support/temp_home.hpp"

namespace {

using nlohmann::json;
using ::testing::ElementsAre;

// One user turn; the body tests compare the sent messages against a fresh copy of this array.
json user_messages() { return json::array({{{"role", "user"}, {"content", "hi"}}}); }

// Construction parameters set temperature 0.0 and max_tokens 65536; the body tests expect these at
// the top level only when the caller passes no extra parameters of its own.
std::unique_ptr<corvane::LLM> make_llm(const std::string& model, std::optional<std::string> session = std::nullopt,
                                       std::optional<std::string> run = std::nullopt,
                                       common::HttpHeaders extra = {}) {
  return std::make_unique<corvane::LLM>(model, "sk-secret", "http://127.0.0.1:9/v1", std::move(session),
                                        std::move(run), std::move(extra),
                                        json{{"temperature", 0.0}, {"max_tokens", 65536}});
}

// ---- Request building ----

struct RequestCase {
  const char* name;
  std::string model;
  std::optional<json> extra_params;
  json tools;
  // Compared with body.value(key, json()), so a key that is missing compares as null and fails
  // unless null is expected.
  json expected_fields;              // each must be present with this value
  std::vector<std::string> absent;  // each must be missing
};
// Lets gtest print a failing parameter by its case name instead of dumping its raw bytes.
void PrintTo(const RequestCase& c, std::ostream* os) {
  *os << c.name;
}

// Derives from TempHomeTest so that building the client runs against a temporary home directory.
class RequestBuildingTest : public testsupport::TempHomeTest, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(RequestBuildingTest, BodyFields) {
  const RequestCase& c = GetParam();
  const auto llm = make_llm(c.model);
  // An absent optional becomes a null pointer, which is the form build_request_body takes for "no
  // extra parameters".
  const json* extra = c.extra_params ? &*c.extra_params : nullptr;
  const json body = llm->build_request_body(user_messages(), c.tools, extra);

  EXPECT_EQ(body["model"], c.model);
  EXPECT_EQ(body["messages"], user_messages());
  EXPECT_EQ(body["stream"], true);
  EXPECT_EQ(body["stream_options"], (json{{"include_usage", true}}));
  // Fields the caller nests under extra_body must show up as top-level keys; the wrapper key
  // itself must never be sent.
  EXPECT_FALSE(body.contains("extra_body")) << "extra_body fields belong at the top level";
  for (const auto& [key, value] : c.expected_fields.items()) EXPECT_EQ(body.value(key, json()), value) << key;
  for (const auto& key : c.absent) EXPECT_FALSE(body.contains(key)) << key;
}

// One function tool, used to check that a non-empty tool list is sent as given.
const json TOOLS = json::array({{{"type", "function"}, {"function", {{"name", "read_file"}}}}});

// The first five cases use a model family that gets reasoning defaults: with no extra parameters
// (or an empty object, which counts as none) it gets reasoning_effort "high" and thinking enabled.
// Caller parameters suppress those two defaults and override the construction temperature, but
// chat_template_kwargs is still added unless the caller sets it. Other models, including one whose
// name only contains the prefix in the middle, get only chat_template_kwargs. An empty tool array
// leaves "tools" out of the body.
INSTANTIATE_TEST_SUITE_P(
    Models, RequestBuildingTest,
    ::testing::Values(
        RequestCase{"deepseek_defaults",
                    "deepseek-chat",
                    std::nullopt,
                    json::array(),
                    {{"reasoning_effort", "high"},
                     {"thinking", {{"type", "enabled"}}},
                     {"chat_template_kwargs", {{"thinking", true}}},
                     {"temperature", 0.0},
                     {"max_tokens", 65536}},
                    {"tools"}},
        RequestCase{"deepseek_with_extra_params_adds_no_reasoning_fields",
                    "deepseek-chat",
                    json{{"temperature", 0.7}, {"extra_body", {{"top_k", 5}}}},
                    TOOLS,
                    {{"temperature", 0.7}, {"top_k", 5}, {"chat_template_kwargs", {{"thinking", true}}}, {"tools", TOOLS}},
                    {"reasoning_effort", "thinking"}},
        RequestCase{"deepseek_extra_params_carry_their_own_reasoning_fields",
                    "deepseek-reasoner",
                    json{{"reasoning_effort", "low"}, {"extra_body", {{"thinking", {{"type", "disabled"}}}}}},
                    json::array(),
                    {{"reasoning_effort", "low"}, {"thinking", {{"type", "disabled"}}}},
                    {}},
        RequestCase{"caller_chat_template_kwargs_kept",
                    "deepseek-chat",
                    json{{"extra_body", {{"chat_template_kwargs", {{"thinking", false}}}}}},
                    json::array(),
                    {{"chat_template_kwargs", {{"thinking", false}}}},
                    {"reasoning_effort"}},
        RequestCase{"empty_extra_params_count_as_none",
                    "deepseek-chat",
                    json::object(),
                    json::array(),
                    {{"reasoning_effort", "high"}},
                    {}},
        RequestCase{"other_model_gets_only_template_kwargs",
                    "gpt-4o",
                    std::nullopt,
                    TOOLS,
                    {{"chat_template_kwargs", {{"thinking", true}}}, {"tools", TOOLS}},
                    {"reasoning_effort", "thinking"}},
        RequestCase{"model_prefix_must_be_at_the_start",
                    "my-deepseek-chat",
                    std::nullopt,
                    json::array(),
                    {{"chat_template_kwargs", {{"thinking", true}}}},
                    {"reasoning_effort", "thinking"}}),
    [](const ::testing::TestParamInfo<RequestCase>& info) { return std::string(info.param.name); });

// extra_body from the constructor and from the caller are merged key by key rather than one
// replacing the other. Here a=1 survives from construction, while b becomes 2 because the caller's
// value wins.
TEST(LLMRequest, ConstructionParamsWithExtraBodyMergeWithCallersExtraBody) {
  const corvane::LLM llm("gpt-4o", "k", "http://127.0.0.1:9/v1", std::nullopt, std::nullopt, {},
                         json{{"extra_body", {{"a", 1}, {"b", 1}}}});
  const json extra = {{"extra_body", {{"b", 2}}}};
  const json body = llm.build_request_body(user_messages(), json::array(), &extra);
  EXPECT_EQ(body["a"], 1);
  EXPECT_EQ(body["b"], 2);
}

// ---- Headers and the key ----

std::optional<std::string> header(const common::HttpHeaders& headers, const std::string& name) {
  // Exact, case-sensitive match that returns the first entry with this name. A passing lookup of
  // "x-version" therefore shows the key actually stored in the list.
  for (const auto& [key, value] : headers) {
    if (key == name) return value;
  }
  return std::nullopt;
}

// The session and run ids become x-session-id and x-query-id, and each header is omitted when its
// id is absent.
TEST(LLMHeaders, DefaultHeadersAndExtrasThatReplaceThem) {
  const auto with_ids = make_llm("m", "sess", "run", {{"X-Version", "9.9"}, {"x-client", "desk"}});
  const auto headers = with_ids->request_headers();
  EXPECT_EQ(header(headers, "Authorization"), "Bearer sk-secret");
  EXPECT_EQ(header(headers, "x-session-id"), "sess");
  EXPECT_EQ(header(headers, "x-query-id"), "run");
  // The extra was given as "X-Version", yet it is found under "x-version": it takes the default
  // header's slot and keeps the default's spelling of the name.
  EXPECT_EQ(header(headers, "x-version"), "9.9") << "an extra header replaces a default one, whatever its case";
  EXPECT_EQ(header(headers, "x-client"), "desk");

  const auto without_ids = make_llm("m")->request_headers();
  EXPECT_EQ(header(without_ids, "x-version"), "2.2.4");
  EXPECT_EQ(header(without_ids, "x-session-id"), std::nullopt);
  EXPECT_EQ(header(without_ids, "x-query-id"), std::nullopt);
}

// update_api_key changes only the Authorization value; the ids, the extra headers and the base URL
// set at construction stay as they were.
TEST(LLMHeaders, UpdateApiKeyKeepsEndpointAndDefaultHeaders) {
  const auto llm = make_llm("m", "sess", "run", {{"x-client", "desk"}});
  llm->update_api_key("sk-new");
  const auto headers = llm->request_headers();
  EXPECT_EQ(header(headers, "Authorization"), "Bearer sk-new");
  EXPECT_EQ(header(headers, "x-session-id"), "sess");
  EXPECT_EQ(header(headers, "x-client"), "desk");
  EXPECT_EQ(llm->base_url(), "http://127.0.0.1:9/v1");
  // Setting the same key a second time leaves a single, unchanged Authorization header.
  llm->update_api_key("sk-new");
  EXPECT_EQ(header(llm->request_headers(), "Authorization"), "Bearer sk-new");
}

// ---- Stream accumulation and tool calls ----

json tool_chunk(const std::vector<json>& fragments, const json& finish = nullptr) {
  // One streamed chunk whose first choice carries tool-call fragments and an optional
  // finish_reason, which is null by default as in mid-stream chunks.
  return {{"choices",
           json::array({{{"index", 0}, {"delta", {{"tool_calls", json(fragments)}}}, {"finish_reason", finish}}})}};
}

// Later fragments of a call usually omit id and name, so both are optional here; the arguments
// string is always present, even when empty.
json fragment(int index, std::optional<std::string> id, std::optional<std::string> name, std::string args) {
  json f = {{"index", index}, {"function", {{"arguments", std::move(args)}}}};
  if (id) f["id"] = *id;
  if (name) f["function"]["name"] = *name;
  return f;
}

// A delta carrying one text field, e.g. "content" or "reasoning_content", with no finish_reason.
json text_chunk(const std::string& field, const std::string& text) {
  return {{"choices", json::array({{{"index", 0}, {"delta", {{field, text}}}}})}};
}

struct ExpectedCall {
  std::string id;
  std::string name;
  json arguments;
};

struct AssemblyCase {
  const char* name;
  std::vector<json> chunks;
  std::vector<ExpectedCall> calls;
  std::string finish_reason;
};
void PrintTo(const AssemblyCase& c, std::ostream* os) {
  *os << c.name;
}

class ToolAssemblyTest : public ::testing::TestWithParam<AssemblyCase> {};

TEST_P(ToolAssemblyTest, CallsAndFinishReason) {
  const AssemblyCase& c = GetParam();
  // Null callbacks: these cases only inspect the final response, not the streaming notifications.
  corvane::StreamAccumulator accumulator(nullptr, nullptr);
  for (const auto& chunk : c.chunks) accumulator.add_chunk(chunk);
  const auto response = accumulator.finish();
  ASSERT_EQ(response.tool_calls.size(), c.calls.size());
  for (std::size_t i = 0; i < c.calls.size(); ++i) {
    EXPECT_EQ(response.tool_calls[i].id, c.calls[i].id);
    EXPECT_EQ(response.tool_calls[i].name, c.calls[i].name);
    // arguments() returns parsed JSON, so whitespace in the streamed argument text does not affect
    // the comparison.
    EXPECT_EQ(response.tool_calls[i].arguments(), c.calls[i].arguments);
  }
  EXPECT_EQ(response.finish_reason, c.finish_reason);
}

// The cases cover how fragments are joined into calls. A fragment without an id joins the call at
// its index. A known id seen at a new index joins that id's call, and later id-less fragments at
// that index then join it too, giving {"n":1}. A call whose arguments never parse is dropped, and
// finish_reason becomes "tool_truncated" even though the service said "tool_calls". Calls are
// ordered by index, and different ids at one index stay separate. An invented id is
// "call_<index>", suffixed (call_0 becomes call_0_1) when the service already used it. The depth
// limit is shown to be 128: 128 nested arrays parse and 129 are rejected.
INSTANTIATE_TEST_SUITE_P(
    Fragments, ToolAssemblyTest,
    ::testing::Values(
        AssemblyCase{"joined_by_index_when_only_first_has_id",
                     {tool_chunk({fragment(0, "c1", "read", "{\"path\":")}),
                      tool_chunk({fragment(0, std::nullopt, std::nullopt, " \"a.txt\"}")}, "tool_calls")},
                     {{"c1", "read", {{"path", "a.txt"}}}},
                     "tool_calls"},
        AssemblyCase{
            "known_id_at_another_index_is_one_call",
            {tool_chunk({fragment(0, "c1", "read", "{\"n\":")}), tool_chunk({fragment(1, "c1", "", "")}),
             tool_chunk({fragment(1, std::nullopt, std::nullopt, "1}")}), tool_chunk({fragment(2, "c2", "list", "")})},
            {{"c1", "read", {{"n", 1}}}, {"c2", "list", json::object()}},
            ""},
        AssemblyCase{"truncated_arguments_drop_only_that_call",
                     {tool_chunk({fragment(0, "c1", "write", "{\"a\":")}),
                      tool_chunk({fragment(1, "c2", "read", "{\"b\":2}")}, "tool_calls")},
                     {{"c2", "read", {{"b", 2}}}},
                     "tool_truncated"},
        AssemblyCase{"ordered_by_index_not_arrival",
                     {tool_chunk({fragment(1, "c2", "second", "{}"), fragment(0, "c1", "first", "{}")})},
                     {{"c1", "first", json::object()}, {"c2", "second", json::object()}},
                     ""},
        AssemblyCase{"calls_sharing_index_zero_all_kept",
                     {tool_chunk({fragment(0, "c1", "a", "{}")}), tool_chunk({fragment(0, "c2", "b", "{}")})},
                     {{"c1", "a", json::object()}, {"c2", "b", json::object()}},
                     ""},
        // A call needs an id for its tool message; one the service left out is made from its index.
        AssemblyCase{"fragment_without_id_gets_an_id_from_its_index",
                     {tool_chunk({fragment(3, std::nullopt, "anon", " {\"x\": true} ")})},
                     {{"call_3", "anon", {{"x", true}}}},
                     ""},
        AssemblyCase{"made_up_id_never_takes_a_service_id",
                     {tool_chunk({fragment(0, std::nullopt, "a", "{}"), fragment(1, "call_0", "b", "{}")})},
                     {{"call_0_1", "a", json::object()}, {"call_0", "b", json::object()}},
                     ""},
        AssemblyCase{"arguments_nested_too_deep_are_unparsable",
                     {tool_chunk({fragment(0, "c1", "deep", std::string(129, '[') + std::string(129, ']')),
                                  fragment(1, "c2", "flat", std::string(128, '[') + std::string(128, ']'))})},
                     {{"c2", "flat", json::parse(std::string(128, '[') + std::string(128, ']'))}},
                     "tool_truncated"}),
    [](const ::testing::TestParamInfo<AssemblyCase>& info) { return std::string(info.param.name); });

// Both "reasoning_content" and "reasoning" deltas feed the thinking text and its callback, while
// only "content" feeds the answer and the token callback.
TEST(StreamAccumulator, TextThinkingUsageAndCallbacks) {
  std::vector<std::string> tokens, thoughts;
  corvane::StreamAccumulator accumulator([&](const std::string& t) { tokens.push_back(t); },
                                         [&](const std::string& t) { thoughts.push_back(t); });
  accumulator.add_chunk(text_chunk("reasoning_content", "plan "));
  accumulator.add_chunk(text_chunk("reasoning", "more"));
  accumulator.add_chunk(text_chunk("content", "Hel"));
  accumulator.add_chunk(text_chunk("content", "lo"));
  // A null content delta adds nothing, and a choice without an "index" field is still read for its
  // finish_reason.
  accumulator.add_chunk({{"choices", json::array({{{"delta", {{"content", nullptr}}}, {"finish_reason", "stop"}}})}});
  // Chunks with empty choices still carry usage. The second report replaces the first rather than
  // adding to it, so the totals end at 30 and 40, not 33 and 44.
  accumulator.add_chunk({{"choices", json::array()}, {"usage", {{"prompt_tokens", 3}, {"completion_tokens", 4}}}});
  accumulator.add_chunk({{"choices", json::array()}, {"usage", {{"prompt_tokens", 30}, {"completion_tokens", 40}}}});
  const auto response = accumulator.finish();
  EXPECT_EQ(response.content, "Hello");
  EXPECT_EQ(response.thinking, "plan more");
  EXPECT_THAT(tokens, ElementsAre("Hel", "lo"));
  EXPECT_THAT(thoughts, ElementsAre("plan ", "more"));
  EXPECT_EQ(response.finish_reason, "stop");
  EXPECT_EQ(response.prompt_tokens, 30) << "the last usage figures win";
  EXPECT_EQ(response.completion_tokens, 40);
}

TEST(StreamAccumulator, BrokenAndCancelledStreams) {
  {
    corvane::StreamAccumulator text(nullptr, nullptr);
    text.add_chunk(text_chunk("content", "one two three"));
    // A stream cut off after text alone is still usable: the partial text is kept and reported as
    // finish_reason "length".
    const auto partial = text.finish_broken();
    ASSERT_TRUE(partial);
    EXPECT_EQ(partial->content, "one two three");
    EXPECT_EQ(partial->finish_reason, "length");
  }
  {
    corvane::StreamAccumulator tool(nullptr, nullptr);
    tool.add_chunk(text_chunk("content", "let me look"));
    tool.add_chunk(tool_chunk({fragment(0, "c1", "read", "{}")}));
    // Once any tool fragment has arrived, a broken stream reports "tool_truncated" and drops every
    // call, because its arguments may be incomplete.
    const auto partial = tool.finish_broken();
    ASSERT_TRUE(partial);
    EXPECT_EQ(partial->finish_reason, "tool_truncated");
    EXPECT_TRUE(partial->tool_calls.empty()) << "a call from a broken stream is never run";
  }
  {
    corvane::StreamAccumulator nothing(nullptr, nullptr);
    nothing.add_chunk({{"choices", json::array()}, {"usage", {{"prompt_tokens", 1}}}});
    // Usage alone is not content, so nothing can be salvaged and finish_broken gives no response.
    EXPECT_EQ(nothing.finish_broken(), std::nullopt);
  }
  {
    corvane::StreamAccumulator cancelled(nullptr, nullptr);
    cancelled.add_chunk(text_chunk("content", "part"));
    cancelled.add_chunk(tool_chunk({fragment(0, "c1", "read", "{}")}, "tool_calls"));
    // Cancelling keeps the text so far but drops tool calls, even after the service reported
    // "tool_calls" as complete.
    const auto response = cancelled.finish_cancelled();
    EXPECT_EQ(response.finish_reason, "cancelled");
    EXPECT_EQ(response.content, "part");
    EXPECT_TRUE(response.tool_calls.empty());
  }
}

// ---- The assistant message ----

TEST(LLMResponseMessage, PlainAnswerHasNoToolFields) {
  // Thinking is not echoed back for a plain answer: the message has only role and content.
  corvane::LLMResponse response;
  response.content = "done";
  response.thinking = "thought";
  EXPECT_EQ(response.message(), (json{{"role", "assistant"}, {"content", "done"}}));
}

// When the message has tool calls, content and reasoning_content are always present, even if
// empty.
TEST(LLMResponseMessage, ToolCallsCarryReasoningAndAsciiArguments) {
  corvane::LLMResponse response;
  response.tool_calls.emplace_back("c1", "write", json{{"city", "北京"}, {"n", 1}});
  const json message = response.message();
  EXPECT_EQ(message["content"], "");
  EXPECT_EQ(message["reasoning_content"], "") << "present and empty when there was no thinking";
  ASSERT_EQ(message["tool_calls"].size(), 1u);
  const json& call = message["tool_calls"][0];
  EXPECT_EQ(call["id"], "c1");
  EXPECT_EQ(call["type"], "function");
  EXPECT_EQ(call["function"]["name"], "write");
  EXPECT_EQ(call["function"]["arguments"], "{\"city\":\"\\u5317\\u4eac\",\"n\":1}");
}

// ---- Cost ----

struct CostCase {
  std::string model;
  std::int64_t prompt_tokens;
  std::int64_t completion_tokens;
  std::optional<double> expected;
};
void PrintTo(const CostCase& c, std::ostream* os) {
  *os << c.model;
}

class EstimatedCostTest : public ::testing::TestWithParam<CostCase> {};

TEST_P(EstimatedCostTest, FromTotals) {
  const CostCase& c = GetParam();
  const auto llm = make_llm(c.model);
  // The totals are added in two halves to show that add_usage accumulates. For 100 prompt tokens
  // that is 50 and then 100 - 50 = 50; for an odd count such as 3 it would be 1 and 2.
  llm->add_usage(c.prompt_tokens / 2, c.completion_tokens / 2);
  llm->add_usage(c.prompt_tokens - c.prompt_tokens / 2, c.completion_tokens - c.completion_tokens / 2);
  EXPECT_EQ(llm->total_prompt_tokens(), c.prompt_tokens);
  const auto cost = llm->estimated_cost();
  ASSERT_EQ(cost.has_value(), c.expected.has_value());
  if (cost) {
    EXPECT_NEAR(*cost, *c.expected, 1e-9);
  }
}

// Prices are looked up by exact model name: a suffixed name or a different letter case gives no
// estimate. In the second case, 2,000,000 prompt tokens cost 0.54 and 500,000 completion tokens
// cost 0.55, which is 0.27 and 1.10 per million. Zero tokens on a priced model give 0.0, not an
// empty result.
INSTANTIATE_TEST_SUITE_P(Prices, EstimatedCostTest,
                         ::testing::Values(CostCase{"gpt-4o", 1'000'000, 1'000'000, 12.5},
                                           CostCase{"deepseek-chat", 2'000'000, 500'000, 0.54 + 0.55},
                                           CostCase{"claude-haiku-4-5", 0, 0, 0.0},
                                           CostCase{"kimi-k2.5", 100, 1000, 0.00006 + 0.003},
                                           CostCase{"gpt-4o-2024", 1'000'000, 1'000'000, std::nullopt},
                                           CostCase{"GPT-4O", 1, 1, std::nullopt}),
                         testsupport::CaseName());

// The estimate is computed from the running totals with the price of the current model, so
// switching models reprices tokens already counted.
TEST(EstimatedCost, FollowsAModelSwitch) {
  const auto llm = make_llm("unknown-model");
  llm->add_usage(1'000'000, 0);
  EXPECT_EQ(llm->estimated_cost(), std::nullopt);
  llm->set_model("gpt-4.1");
  // 1,000,000 prompt tokens and no completion tokens price at 2.0 under the new model.
  EXPECT_DOUBLE_EQ(llm->estimated_cost().value(), 2.0);
}

}  // namespace
