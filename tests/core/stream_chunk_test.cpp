// The reader of the usual stream chunk against the full parse: for every chunk it takes, the
// answer is the one the full parse gives; what it is not sure of it leaves, and what the full parse
// refuses it never takes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/json_util.hpp"
#include "src/llm_stream.hpp"
#include "tests/support/case_name.hpp"

namespace {

// One chunk's JSON text and whether add_usual_chunk should take it.
struct ChunkCase {
  std::string name;
  std::string data;
  bool usual;  // the reader takes it
};

// What a stream of one chunk leaves behind, callbacks included.
struct Outcome {
  std::vector<std::string> tokens;
  std::vector<std::string> thinking;
  corvane::LLMResponse response;
  bool refused = false;  // the full parse refused the chunk (malformed, or an error object)

  // Puts everything the outcome holds into one JSON string, each tool call as its id, name and
  // arguments. The two paths can then be compared with one equality, and a mismatch prints the
  // whole state at once.
  std::string describe() const {
    nlohmann::json calls = nlohmann::json::array();
    for (const auto& call : response.tool_calls) calls.push_back({call.id, call.name, call.arguments()});
    return nlohmann::json{{"tokens", tokens},
                          {"thinking", thinking},
                          {"content", response.content},
                          {"reasoning", response.thinking},
                          {"finish", response.finish_reason},
                          {"usage", {response.prompt_tokens, response.completion_tokens}},
                          {"calls", calls},
                          {"refused", refused}}
        .dump();
  }
};

// The text and thinking callbacks append each piece to the outcome. The outcome is captured by
// reference, so it must outlive the accumulator.
corvane::StreamAccumulator accumulator_for(Outcome& outcome) {
  return corvane::StreamAccumulator([&outcome](const std::string& text) { outcome.tokens.push_back(text); },
                                    [&outcome](const std::string& text) { outcome.thinking.push_back(text); });
}

class UsualChunkTest : public ::testing::TestWithParam<ChunkCase> {};

TEST_P(UsualChunkTest, SameAnswerAsTheFullParse) {
  const ChunkCase& c = GetParam();
  // The full path parses the text first and refuses it when it fails to parse or holds an error
  // member that is not null; otherwise it adds the parsed chunk and finishes.
  Outcome full;
  {
    auto accumulator = accumulator_for(full);
    const auto chunk = common::parse_json_or_discarded(c.data);
    // An error member that is present but null does not refuse the chunk.
    if (chunk.is_discarded() || (chunk.is_object() && chunk.contains("error") && !chunk["error"].is_null())) {
      full.refused = true;
    } else {
      accumulator.add_chunk(chunk);
      full.response = accumulator.finish();
    }
  }
  // The fast path hands the raw text straight to the reader, with no parse first.
  Outcome fast;
  auto accumulator = accumulator_for(fast);
  const bool taken = accumulator.add_usual_chunk(c.data);
  EXPECT_EQ(taken, c.usual);
  // A chunk the reader leaves must not have fired a callback, because the caller then gives that
  // chunk to the full parse, and its text would otherwise arrive twice.
  if (!taken) {
    EXPECT_TRUE(fast.tokens.empty() && fast.thinking.empty()) << "a refused chunk must leave nothing behind";
    return;
  }
  fast.response = accumulator.finish();
  // The reader may leave chunks that the full parse accepts, but it must never take one that the
  // full parse refuses.
  EXPECT_FALSE(full.refused) << "taken, but the full parse refuses it";
  EXPECT_EQ(fast.describe(), full.describe());
}

// The usual leading members of a chunk, without the closing brace; each case appends its own
// choices member and the closing.
const std::string HEAD = R"({"id":"chatcmpl-1","object":"chat.completion.chunk","created":1700000000,"model":"m",)";

// Some cases marked false are refused by the full parse: an error object, bad escapes, lone
// surrogates, invalid UTF-8, raw control characters, trailing text, a top-level array, a leading
// zero and an unclosed object. Others are accepted by the full parse but still left by the reader,
// such as a repeated key or an index written 1.0. A huge integer in a member the chunk does not
// otherwise need is still taken.
INSTANTIATE_TEST_SUITE_P(
    Chunks, UsualChunkTest,
    ::testing::Values(
        ChunkCase{"content", HEAD + R"("choices":[{"index":0,"delta":{"content":"tok "},"finish_reason":null}]})",
                  true},
        ChunkCase{"role_and_logprobs",
                  R"({"choices":[{"index":0,"delta":{"role":"assistant","content":"a"},"logprobs":null}]})", true},
        ChunkCase{"reasoning_content", R"({"choices":[{"delta":{"reasoning_content":"think"}}]})", true},
        ChunkCase{"reasoning_field", R"({"choices":[{"delta":{"reasoning":"other"}}]})", true},
        ChunkCase{"empty_reasoning_content_falls_back",
                  R"({"choices":[{"delta":{"reasoning_content":"","reasoning":"r"}}]})", true},
        ChunkCase{"tool_call_opening",
                  R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"call_1","type":"function",)"
                  R"("function":{"name":"read_file","arguments":"{\"path\":\"a\"}"}}]}}]})",
                  true},
        ChunkCase{"tool_call_fragments_without_id",
                  R"({"choices":[{"delta":{"tool_calls":[{"index":1,"function":{"arguments":"{}"}},)"
                  R"({"index":2,"id":"c2","function":{"name":"n","arguments":null}}]}}]})",
                  true},
        ChunkCase{"finish_with_empty_delta", R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})", true},
        ChunkCase{"usage_with_details",
                  R"({"choices":[],"usage":{"prompt_tokens":12,"completion_tokens":-3,"total_tokens":9,)"
                  R"("prompt_tokens_details":{"cached_tokens":0,"x":[1,2.5e3,true,false,null]}}})",
                  true},
        ChunkCase{"usage_null", R"({"choices":[{"delta":{"content":"x"}}],"usage":null})", true},
        ChunkCase{"escapes_and_pairs",
                  R"({"choices":[{"delta":{"content":"\u00e9\ud83d\ude00 \n\t\"\\\/\b\f\r\u0000 ü"}}]})", true},
        ChunkCase{"non_text_values_read_as_empty",
                  R"({"choices":[{"delta":{"content":5,"reasoning_content":null},"finish_reason":7}]})", true},
        ChunkCase{"first_choice_not_an_object", R"({"choices":[1,{"delta":{"content":"no"}}]})", true},
        ChunkCase{"delta_not_an_object", R"({"choices":[{"delta":"x","finish_reason":"length"}]})", true},
        ChunkCase{"huge_integer_elsewhere", R"({"created":123456789012345678901234567890,"choices":[]})", true},
        ChunkCase{"spaces_around_tokens", " {\n\"choices\" : [ { \"delta\" : { \"content\" : \"s\" } } ] }\r\n", true},
        ChunkCase{"error_object", R"({"error":{"message":"boom"}})", false},
        ChunkCase{"repeated_key", R"({"choices":[{"delta":{"content":"a","content":"b"}}]})", false},
        ChunkCase{"fractional_index", R"({"choices":[{"delta":{"tool_calls":[{"index":1.0,"id":"x"}]}}]})", false},
        ChunkCase{"lone_surrogate", R"({"choices":[{"delta":{"content":"\ud800"}}]})", false},
        ChunkCase{"invalid_utf8", "{\"choices\":[{\"delta\":{\"content\":\"\xc3\x28\"}}]}", false},
        ChunkCase{"raw_control_character", "{\"choices\":[{\"delta\":{\"content\":\"a\x01\"}}]}", false},
        ChunkCase{"trailing_text", R"({"choices":[]} x)", false},
        ChunkCase{"top_level_array", R"([{"choices":[]}])", false},
        ChunkCase{"leading_zero_number", R"({"created":01,"choices":[]})", false},
        ChunkCase{"unknown_escape", R"({"choices":[{"delta":{"content":"\x"}}]})", false},
        ChunkCase{"unclosed", R"({"choices":[{"delta":{"content":"a"}})", false},
        ChunkCase{"skipped_value_unknown_escape", R"({"model":"\q","choices":[]})", false},
        ChunkCase{"skipped_value_lone_surrogate", R"({"model":"\udc00","choices":[]})", false},
        ChunkCase{"skipped_value_invalid_utf8", "{\"model\":\"\xed\xa0\x80\",\"choices\":[]}", false},
        ChunkCase{"skipped_value_pair_and_escapes", R"({"model":"\ud83d\ude00\n\u00e9 é","choices":[]})", true},
        // Long texts, read sixteen bytes at a time: what stops the scan may sit anywhere in a block.
        ChunkCase{
            "long_text_with_late_escape_and_characters",
            R"({"choices":[{"delta":{"content":"0123456789abcdefghijklmnopqrstuvwxyz é \"quoted\" 0123456789abcdef)"
            R"(ü0123456789abcdef\n"}}]})",
            true},
        ChunkCase{"long_key_with_multibyte_characters",
                  R"({"x_ünïcödé_kéy_löngér_thän_sixtéén":1,"choices":[{"delta":{"content":"k"}}]})", true},
        ChunkCase{"long_text_control_character_after_a_block",
                  "{\"choices\":[{\"delta\":{\"content\":\"0123456789abcdefghij\x1f\"}}]}", false},
        ChunkCase{"long_text_invalid_utf8_after_a_block",
                  "{\"choices\":[{\"delta\":{\"content\":\"0123456789abcdefghijklmn\xe9xyz0123456789\"}}]}", false},
        ChunkCase{"long_text_cut_inside_a_block", "{\"choices\":[{\"delta\":{\"content\":\"0123456789abcdefghijklmn",
                  false}),
    testsupport::CaseName());

// A stream read chunk by chunk by the reader (the full parse taking what it leaves) and by the full
// parse alone; every chunk must be taken or left as `usual` says.
std::pair<Outcome, Outcome> read_both_ways(const std::vector<std::pair<std::string, bool>>& stream) {
  Outcome fast;
  Outcome full;
  {
    auto fast_accumulator = accumulator_for(fast);
    auto full_accumulator = accumulator_for(full);
    // Each chunk goes to the reader first. Whatever the reader leaves is parsed and, unless
    // refused, added to the fast accumulator as well, so both accumulators should see the same
    // texts in the same order.
    for (const auto& [data, usual] : stream) {
      EXPECT_EQ(fast_accumulator.add_usual_chunk(data), usual) << data;
      const auto chunk = common::parse_json_or_discarded(data);
      const bool refused =
          chunk.is_discarded() || (chunk.is_object() && chunk.contains("error") && !chunk["error"].is_null());
      // A refused chunk reaches neither accumulator, so its text never counts on either side.
      if (refused) continue;
      // Only a chunk the reader left is added here, because one it took was already counted, and
      // adding it again would double its text.
      if (!usual) fast_accumulator.add_chunk(chunk);
      full_accumulator.add_chunk(chunk);
    }
    // Both accumulators finish only after every chunk, so the finish reason, usage and tool calls
    // are compared as the whole stream left them.
    fast.response = fast_accumulator.finish();
    full.response = full_accumulator.finish();
  }
  return {fast, full};
}

// A stream read chunk by chunk: the reader may take an opening it has read before as read, and
// must still end where the full parse ends, chunk after chunk, whatever follows that opening.
TEST(UsualChunkStreamTest, ARepeatedOpeningReadsAsTheFullParseReadsIt) {
  // Same opening as HEAD but with another id, so the reader has not seen these bytes before.
  const std::string other_id =
      R"({"id":"chatcmpl-2","object":"chat.completion.chunk","created":1700000000,"model":"m",)";
  // The expected content is abcdxghhi. The e chunk is left for its repeated key, and the full
  // parse keeps x. The error chunk, the unclosed chunk, the bare HEAD, the bad-escape chunk and
  // the chunk with trailing text are all refused and add nothing. Both h chunks add an h.
  const std::vector<std::pair<std::string, bool>> stream = {
      {HEAD + R"("choices":[{"index":0,"delta":{"content":"a"},"finish_reason":null}]})", true},
      {HEAD + R"("choices":[{"index":0,"delta":{"content":"b"},"finish_reason":null}]})", true},
      {HEAD + R"("system_fingerprint":"fp","choices":[{"delta":{"content":"c"}}]})", true},
      {HEAD + R"("system_fingerprint":"fp","choices":[{"delta":{"content":"d"}}]})", true},
      {HEAD + R"("choices":[{"delta":{"content":"e","content":"x"}}]})", false},
      {HEAD + R"("error":{"message":"late"}})", false},
      {HEAD + R"("choices":[{"delta":{"content":"f"}}])", false},
      {HEAD, false},
      {other_id + R"("choices":[{"delta":{"content":"g"}}]})", true},
      {other_id + R"("model":"\q","choices":[]})", false},
      {HEAD + R"("choices":[{"delta":{"content":"h"}}],"usage":{"prompt_tokens":3,"completion_tokens":8}})", true},
      {HEAD + R"("choices":[{"delta":{"content":"h"}}],"usage":{"prompt_tokens":3,"completion_tokens":9}})", true},
      {HEAD + R"("choices":[],"x":1} trailing)", false},
      {R"({"choices":[{"delta":{"content":"i"}}]})", true},
  };
  const auto [fast, full] = read_both_ways(stream);
  EXPECT_EQ(fast.describe(), full.describe());
  EXPECT_EQ(fast.response.content, "abcdxghhi");
}

// After a chunk that only adds a text, the reader takes the next one with the same bytes around its
// text string as that chunk with the new text. Whatever the new string holds, and whatever changes
// around it, each stream must end as the full parse ends it.
TEST(UsualChunkStreamTest, AChunkWithTheBytesOfTheLastAroundItsTextReadsAsTheFullParseReadsIt) {
  // Builds a chunk from HEAD with the given delta members, followed by a null finish_reason and
  // the closing brackets unless after is given. Passing after changes only the bytes that follow
  // the delta.
  const auto text = [](const std::string& delta, const std::string& after = R"(,"finish_reason":null}]})") {
    return HEAD + R"("choices":[{"index":0,"delta":{)" + delta + "}" + after;
  };
  struct StreamCase {
    std::string name;
    std::vector<std::pair<std::string, bool>> stream;
    std::string content;
    std::string thinking;
  };
  // In what_follows_the_text_changes, d is dropped because the repeated pair keeps e, and g is
  // dropped because its chunk lacks the final brace. In thinking_then_the_answer, empty texts add
  // nothing, so the thinking is r1, r2, rb, then r3 to r8.
  const std::vector<StreamCase> cases = {
      {"escapes_and_the_frame_s_own_bytes_inside_the_text",
       {{text(R"("content":"a")"), true},
        {text(R"("content":"\"},\"finish_reason\":null}]}")"), true},
        {text(R"("content":"\\")"), true},
        {text(R"("content":"\u4e2d\ud83d\ude00é")"), true},
        {text(R"("content":"")"), true},
        {text(R"("content":"z")"), true}},
       "a\"},\"finish_reason\":null}]}\\中😀éz",
       ""},
      {"what_follows_the_text_changes",
       {{text(R"("content":"a")"), true},
        {text(R"("content":"b")", R"(,"finish_reason":"stop"}]})"), true},
        {text(R"("content":"c")", R"(,"finish_reason":null}]} )"), true},
        {text(R"("content":"d","content":"e")"), false},
        {text(R"("content":"f")", R"(,"finish_reason":null}],"usage":{"prompt_tokens":3,"completion_tokens":4}})"),
         true},
        {text(R"("content":"g")", R"(,"finish_reason":null}])"), false},
        {text(R"("content":"h")"), true}},
       "abcefh",  // the full parse keeps the last of two keys
       ""},
      {"a_bad_string_in_the_hole_is_refused",
       {{text(R"("content":"a")"), true},
        {text("\"content\":\"b\x01\""), false},
        {text("\"content\":\"\xc3\""), false},
        {text(R"("content":"\ud800x")"), false},
        {text(R"("content":"\q")"), false},
        {text(R"("content":"c)", ""), false},
        {text(R"("content":"d")"), true}},
       "ad",
       ""},
      {"thinking_then_the_answer",
       {{text(R"("content":"","reasoning_content":"r1")"), true},
        {text(R"("content":"","reasoning_content":"r2")"), true},
        {text(R"("content":"","reasoning_content":"")"), true},
        {text(R"("content":"a","reasoning_content":"")"), true},
        {text(R"("content":"b","reasoning_content":"")"), true},
        {text(R"("content":"b","reasoning_content":"rb")"), true},
        {text(R"("content":"c","reasoning_content":"r3")"), true},
        {text(R"("content":"d","reasoning_content":"r4")"), true},
        {text(R"("reasoning":"r5")"), true},
        {text(R"("reasoning":"r6")"), true},
        {text(R"("content":null,"reasoning":"r7")"), true},
        {text(R"("content":null,"reasoning":"r8")"), true}},
       "abbcd",
       "r1r2rbr3r4r5r6r7r8"},
      {"tool_calls_and_usage_are_never_a_frame",
       {{text(R"("tool_calls":[{"index":0,"id":"c1","function":{"name":"f","arguments":"{"}}])"), true},
        {text(R"("tool_calls":[{"index":0,"function":{"arguments":"}"}}])"), true},
        {text(R"("content":"x")", R"(,"finish_reason":null}],"usage":{"prompt_tokens":1,"completion_tokens":2}})"),
         true},
        {text(R"("content":"y")", R"(,"finish_reason":null}],"usage":{"prompt_tokens":1,"completion_tokens":3}})"),
         true}},
       "xy",
       ""},
  };
  // SCOPED_TRACE adds the case name to any failure in the loop body, since every case runs inside
  // this one test.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [fast, full] = read_both_ways(c.stream);
    EXPECT_EQ(fast.describe(), full.describe());
    EXPECT_EQ(fast.response.content, c.content);
    EXPECT_EQ(fast.response.thinking, c.thinking);
  }
}

}  // namespace
