// Projection and token estimate over large transcripts; both run before every model call.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "src/context.hpp"
#include "src/token_estimate.hpp"

namespace {

using nlohmann::ordered_json;

// Rounds of a user request, a tool call, its result and an answer; one collapse covers the first tenth.
corvane::ContextManager make_context(std::int64_t event_count) {
  corvane::ContextRecords events;
  const std::string output(400, 'o');
  // Adds whole rounds of four events until at least event_count exist. For example, 10 asks for
  // three rounds (12 events), and the resize below cuts that to 10. The list then ends with evt_u2
  // and evt_a2, and that last tool call has no result.
  for (std::int64_t i = 0; static_cast<std::int64_t>(events.size()) < event_count; ++i) {
    const std::string n = std::to_string(i);
    events.push_back(
        {{"id", "evt_u" + n}, {"kind", "message"}, {"role", "user"}, {"content", "please look at file_" + n}});
    events.push_back(
        {{"id", "evt_a" + n},
         {"kind", "message"},
         {"role", "assistant"},
         {"content", "Looking."},
         {"tool_calls",
          ordered_json::array(
              {{{"id", "call_" + n},
                {"type", "function"},
                {"function", {{"name", "read_file"}, {"arguments", "{\"path\":\"file_" + n + "\"}"}}}}})}});
    events.push_back({{"id", "evt_t" + n},
                      {"kind", "tool_result"},
                      {"content", output},
                      {"tool_call_id", "call_" + n},
                      {"tool_name", "read_file"}});
    events.push_back({{"id", "evt_r" + n}, {"kind", "message"}, {"role", "assistant"}, {"content", "Done with " + n}});
  }
  events.resize(static_cast<std::size_t>(event_count));
  ordered_json covers = ordered_json::array();
  // The collapse covers the first tenth of the events by id. With 1000 events it covers indices 0
  // to 99, so the boundary is the event at index 99, evt_r24.
  for (std::size_t i = 0; i < events.size() / 10; ++i) covers.push_back(events[i]["id"]);
  corvane::ContextRecords operations = {{{"id", "op_1"},
                                         {"kind", "collapse_phase"},
                                         {"level", "phase"},
                                         {"covers", covers},
                                         {"boundary_after", covers.empty() ? ordered_json("") : covers.back()},
                                         {"summary", "earlier work"}}};
  corvane::ContextManager context(1'000'000'000);
  // Both lists are moved into the context, so make_context keeps no copies.
  context.replace(std::move(events), std::move(operations));
  return context;
}

void BM_ProjectionAndEstimate(benchmark::State& state) {
  // The context is built once, outside the loop, so only the projection and the estimate are
  // timed.
  const auto context = make_context(state.range(0));
  const std::string system = "You are a helpful agent.";
  for (auto _ : state) {
    // The JSON message list is projected again on every iteration. DoNotOptimize keeps the
    // estimate from being discarded.
    const auto messages = context.model_messages(system);
    benchmark::DoNotOptimize(corvane::estimate_tokens(messages));
  }
  // Items are counted in transcript events, so the reported rate is events per second at each
  // size.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ProjectionAndEstimate)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);

// The estimate of a ready message list, as the command line computes it.
void BM_EstimateMessageList(benchmark::State& state) {
  // The projection happens once here, so the loop times only estimate_tokens on a list that
  // already exists.
  const auto messages = make_context(state.range(0)).model_messages("You are a helpful agent.");
  for (auto _ : state) benchmark::DoNotOptimize(corvane::estimate_tokens(messages));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_EstimateMessageList)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);

// Projection and estimate without building the JSON list, as compaction computes it after every stage.
void BM_ProjectedTokens(benchmark::State& state) {
  const auto context = make_context(state.range(0));
  // Same projection and estimate as the first benchmark, but through projected_tokens, which
  // returns the count without the JSON list being built here.
  for (auto _ : state) benchmark::DoNotOptimize(context.projected_tokens("You are a helpful agent."));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
// The sizes match the other two benchmarks, so the three can be compared at 1000, 10000 and 50000
// events.
BENCHMARK(BM_ProjectedTokens)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
