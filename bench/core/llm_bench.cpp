// Per-chunk costs of reading a model stream: SSE parsing, chunk JSON and tool-call assembly.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "common/json_util.hpp"
#include "common/sse.hpp"
#include "src/llm_stream.hpp"

namespace {

using nlohmann::json;

constexpr int CHUNKS = 10000;
// curl hands the body over in pieces of up to 16 KiB; 4 KiB pieces make line ends straddle often.
constexpr std::size_t PIECE = 4096;

std::string content_stream() {
  std::string stream;
  for (int i = 0; i < CHUNKS; ++i) {
    const json chunk = {{"id", "chatcmpl-1"},
                        {"object", "chat.completion.chunk"},
                        {"choices", json::array({{{"index", 0}, {"delta", {{"content", "tok "}}}}})}};
    stream += "data: " + common::dump_json(chunk) + "\n\n";
  }
  return stream + "data: [DONE]\n\n";
}

std::vector<json> tool_chunks() {
  // Ten calls whose arguments arrive in a thousand pieces each, ids only on the first piece.
  std::vector<json> chunks;
  for (int call = 0; call < 10; ++call) {
    for (int piece = 0; piece < CHUNKS / 10; ++piece) {
      json fragment = {{"index", call}};
      std::string args = piece == 0 ? "{\"text\":\"" : (piece == CHUNKS / 10 - 1 ? "x\"}" : "x");
      fragment["function"] = {{"arguments", args}};
      if (piece == 0) {
        fragment["id"] = "call_" + std::to_string(call);
        fragment["function"]["name"] = "write_file";
      }
      chunks.push_back({{"choices", json::array({{{"index", 0}, {"delta", {{"tool_calls", json::array({fragment})}}}}})}});
    }
  }
  return chunks;
}

void report_per_chunk(benchmark::State& state) {
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * CHUNKS);
  // Seconds per chunk, printed with an SI prefix (e.g. "203n" is 203 ns).
  state.counters["per_chunk"] = benchmark::Counter(
      static_cast<double>(CHUNKS), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_SseParse(benchmark::State& state) {
  const std::string stream = content_stream();
  for (auto _ : state) {
    std::size_t events = 0;
    common::SseParser parser([&](const common::SseEvent& e) { events += e.data.size() > 0; });
    for (std::size_t at = 0; at < stream.size(); at += PIECE) parser.feed(std::string_view(stream).substr(at, PIECE));
    parser.finish();
    benchmark::DoNotOptimize(events);
  }
  report_per_chunk(state);
}
BENCHMARK(BM_SseParse)->Unit(benchmark::kMillisecond);

// What the client does per chunk: SSE, JSON parse, accumulate text with a token callback.
void BM_SseJsonAccumulate(benchmark::State& state) {
  const std::string stream = content_stream();
  for (auto _ : state) {
    std::size_t tokens = 0;
    corvane::StreamAccumulator accumulator([&](const std::string&) { ++tokens; }, nullptr);
    common::SseParser parser([&](const common::SseEvent& e) {
      if (e.data != "[DONE]") accumulator.add_chunk(json::parse(e.data));
    });
    for (std::size_t at = 0; at < stream.size(); at += PIECE) parser.feed(std::string_view(stream).substr(at, PIECE));
    parser.finish();
    benchmark::DoNotOptimize(accumulator.finish());
  }
  report_per_chunk(state);
}
BENCHMARK(BM_SseJsonAccumulate)->Unit(benchmark::kMillisecond);

void BM_ToolCallAssembly(benchmark::State& state) {
  const std::vector<json> chunks = tool_chunks();
  for (auto _ : state) {
    corvane::StreamAccumulator accumulator(nullptr, nullptr);
    for (const auto& chunk : chunks) accumulator.add_chunk(chunk);
    const auto response = accumulator.finish();
    if (response.tool_calls.size() != 10) state.SkipWithError("tool calls lost");
    benchmark::DoNotOptimize(response);
  }
  report_per_chunk(state);
}
BENCHMARK(BM_ToolCallAssembly)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
