// The session store against an instant scripted model: a whole staged run (stage, start the
// worker, read its lines, commit, clean up), and the commit of a long staged transcript alone.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "src/api/session_store.hpp"
#include "src/logging.hpp"
#include "tests/support/fake_llm_server.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/build_paths.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Builds the settings both benchmarks share. The worker is this build's executable, run with HOME
// set to the temporary home, a short PATH and logging at ERROR. Staging goes under temp_root.
corvane::api::StoreSettings bench_settings(const fs::path& home, const fs::path& temp_root) {
  corvane::api::StoreSettings settings;
  settings.worker_program = testsupport::corvane_exe();
  settings.worker_env = {"HOME=" + home.string(), "PATH=/usr/bin:/bin", "KESTREL_LOG_LEVEL=ERROR"};
  settings.model = "gpt-4o";
  settings.temp_root = temp_root;
  return settings;
}

// Reads until end of file so the worker is never stuck writing into a full pipe. A read cut short
// by a signal (EINTR) is retried, and any other error ends the loop.
void drain(int fd) {
  char buffer[65536];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno != EINTR) break;
  }
}

void BM_StagedRunRoundTrip(benchmark::State& state) {
  ::signal(SIGPIPE, SIG_IGN);
  testsupport::TempDir home, scratch;
  testsupport::ScopedEnv home_env("HOME", home.path().string());
  testsupport::ScopedEnv level("KESTREL_LOG_LEVEL", std::string("ERROR"));
  json script = json::array();
  // Each scripted answer streams the single chunk "ok" and then stops. The 4096 copies give the 30
  // runs a deep supply of answers.
  for (int i = 0; i < 4096; ++i) {
    script.push_back({{"chunks", {{{"content", "ok"}}}}, {"finish_reason", "stop"}});
  }
  testsupport::FakeLlmServer server(home.path(), script);
  corvane::api::SessionStore store(bench_settings(home.path(), scratch.path()));
  // One session is created before the loop and reused by every iteration, so each run works on the
  // same session entry.
  auto [id, entry] = store.get_or_create(std::nullopt, "tok");
  corvane::api::RunModelSettings model;
  model.model = "gpt-4o";
  model.base_url = server.base_url();
  int run = 0;
  for (auto _ : state) {
    store.begin_run(id, "hello");
    // Each run gets its own id (run-0, run-1, …). The returned object carries the worker process
    // and the stage directory that is committed below.
    auto active = store.start_worker(entry, "run-" + std::to_string(run++), model, "hello", "", "");
    // The output is drained before wait(), because a worker blocked on a full pipe would never
    // exit.
    drain(active->process->output_fd());
    active->process->wait();
    // The run is committed first and then finished, the same order in every iteration.
    store.commit_staged_run(*entry, active->stage_dir);
    store.finish_run(*entry, active);
  }
}
BENCHMARK(BM_StagedRunRoundTrip)->Unit(benchmark::kMillisecond)->Iterations(30);

// Times the commit alone. The transcript is staged once, and the same stage directory is committed
// again on every iteration.
void BM_CommitLongTranscript(benchmark::State& state) {
  testsupport::TempDir home, scratch;
  testsupport::ScopedEnv home_env("HOME", home.path().string());
  testsupport::ScopedEnv level("KESTREL_LOG_LEVEL", std::string("ERROR"));
  corvane::api::SessionStore store(bench_settings(home.path(), scratch.path()));
  auto [id, entry] = store.get_or_create(std::nullopt, "tok");
  const fs::path stage = scratch.path() / "stage";
  fs::create_directories(stage);
  corvane::ContextRecords events;
  for (int i = 0; i < state.range(0); ++i) {
    events.push_back({{"kind", "message"},
                      {"role", i % 2 ? "assistant" : "user"},
                      {"content", "line " + std::to_string(i) + " in " + stage.string() + "/artifacts/x.txt"}});
  }
  corvane::write_context_log(stage / "transcript.jsonl", events);
  for (auto _ : state) store.commit_staged_run(*entry, stage);
}
BENCHMARK(BM_CommitLongTranscript)->Arg(200)->Arg(2000)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
