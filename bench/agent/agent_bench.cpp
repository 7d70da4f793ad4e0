// Agent-loop overhead of one round (projection, request, stream, storing) against an instant
// scripted model, with a long transcript already in the context.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "src/agent/agent.hpp"
#include "tests/support/fake_llm_server.hpp"
#include "tests/support/temp_home.hpp"

namespace {

void BM_AgentRound(benchmark::State& state) {
  const auto events = static_cast<std::size_t>(state.range(0));
  testsupport::TempDir dir;
  const nlohmann::json script = {
      {"responses", {{{"chunks", {{{"content", "ok"}}}}, {"finish_reason", "stop"}}}},
      {"when_exhausted", "repeat_last"}};
  testsupport::FakeLlmServer server(dir.path(), script);
  corvane::LLMTransportOptions transport;
  auto llm = std::make_shared<corvane::LLM>("bench-model", "k", server.base_url(), std::nullopt, std::nullopt,
                                            common::HttpHeaders{}, nlohmann::json::object(), transport);
  corvane::AgentOptions options;
  options.max_context_tokens = 100'000'000;  // no compaction: the round itself is measured
  corvane::Agent agent(llm, options);
  corvane::ContextRecords records;
  const std::string text(200, 'w');
  for (std::size_t i = 0; i < events; ++i) {
    records.push_back({{"kind", "message"}, {"role", i % 2 ? "assistant" : "user"}, {"content", text}});
  }
  agent.context().replace(std::move(records), {});
  for (auto _ : state) benchmark::DoNotOptimize(agent.chat("next"));
  state.counters["events"] = static_cast<double>(events);
}
BENCHMARK(BM_AgentRound)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
