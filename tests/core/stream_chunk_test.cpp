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

corvane::StreamAccumulator accumulator_for(Outcome& outcome) {
  return corvane::StreamAccumulator([&outcome](const std::string& text) { outcome.tokens.push_back(text); },
                                    [&outcome](const std::string& text) { outcome.thinking.push_back(text); });
}

class UsualChunkTest : public ::testing::TestWithParam<ChunkCase> {};

TEST_P(UsualChunkTest, SameAnswerAsTheFullParse) {
  const ChunkCase& c = GetParam();
  Outcome full;
  {
    auto accumulator = accumulator_for(full);
    const auto chunk = common::parse_json_or_discarded(c.data);
    if (chunk.is_discarded() || (chunk.is_object() && chunk.contains("error") && !chunk["error"].is_null())) {
      full.refused = true;
    } else {
      accumulator.add_chunk(chunk);
      full.response = accumulator.finish();
    }
  }
  Outcome fast;
  auto accumulator = accumulator_for(fast);
  const bool taken = accumulator.add_usual_chunk(c.data);
  EXPECT_EQ(taken, c.usual);
  if (!taken) {
    EXPECT_TRUE(fast.tokens.empty() && fast.thinking.empty()) << "a refused chunk must leave nothing behind";
    return;
  }
  fast.response = accumulator.finish();
  EXPECT_FALSE(full.refused) << "taken, but the full parse refuses it";
  EXPECT_EQ(fast.describe(), full.describe());
}

const std::string HEAD = R"({"id":"chatcmpl-1","object":"chat.completion.chunk","created":1700000000,"model":"m",)";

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

// A stream read chunk by chunk: the reader may take an opening it has read before as read, and
// must still end where the full parse ends, chunk after chunk, whatever follows that opening.
TEST(UsualChunkStreamTest, ARepeatedOpeningReadsAsTheFullParseReadsIt) {
  const std::string other_id =
      R"({"id":"chatcmpl-2","object":"chat.completion.chunk","created":1700000000,"model":"m",)";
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
  Outcome fast;
  Outcome full;
  {
    auto fast_accumulator = accumulator_for(fast);
    auto full_accumulator = accumulator_for(full);
    for (const auto& [data, usual] : stream) {
      EXPECT_EQ(fast_accumulator.add_usual_chunk(data), usual) << data;
      const auto chunk = common::parse_json_or_discarded(data);
      const bool refused =
          chunk.is_discarded() || (chunk.is_object() && chunk.contains("error") && !chunk["error"].is_null());
      if (refused) continue;
      if (!usual) fast_accumulator.add_chunk(chunk);
      full_accumulator.add_chunk(chunk);
    }
    fast.response = fast_accumulator.finish();
    full.response = full_accumulator.finish();
  }
  EXPECT_EQ(fast.describe(), full.describe());
  EXPECT_EQ(fast.response.content, "abcdxghhi");
}

}  // namespace
