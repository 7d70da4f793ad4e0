// `corvane chat-worker` against an instant scripted model: time from spawning the process to its
// first protocol line, and to its exit after a one-answer turn.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "tests/support/fake_llm_server.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/build_paths.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

struct Timings {
  double first_line = 0;  // seconds
  double exit = 0;
};

Timings run_once(const std::string& job) {
  int in_pipe[2], out_pipe[2];
  if (::pipe(in_pipe) != 0 || ::pipe(out_pipe) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1]}) posix_spawn_file_actions_addclose(&actions, fd);
  std::string program = testsupport::corvane_exe();
  std::string mode = "chat-worker";
  char* argv[] = {program.data(), mode.data(), nullptr};
  const auto start = Clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ) != 0) throw std::runtime_error("spawn");
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  if (::write(in_pipe[1], job.data(), job.size()) != static_cast<ssize_t>(job.size()))
    throw std::runtime_error("write");
  ::close(in_pipe[1]);
  Timings timings;
  char buffer[65536];
  bool first = true;
  for (ssize_t n; (n = ::read(out_pipe[0], buffer, sizeof buffer)) > 0;) {
    if (first) timings.first_line = std::chrono::duration<double>(Clock::now() - start).count();
    first = false;
  }
  ::close(out_pipe[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  timings.exit = std::chrono::duration<double>(Clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("worker failed");
  return timings;
}

void BM_WorkerRun(benchmark::State& state, bool to_first_line) {
  testsupport::TempDir dir;
  const nlohmann::json script = {{"responses", {{{"chunks", {{{"content", "ok"}}}}, {"finish_reason", "stop"}}}},
                                 {"when_exhausted", "repeat_last"}};
  testsupport::FakeLlmServer server(dir.path(), script);
  ::setenv("HOME", dir.path().c_str(), 1);
  ::setenv("KESTREL_LOG_LEVEL", "ERROR", 1);
  int run = 0;
  for (auto _ : state) {
    const auto stage = dir.path() / ("stage-" + std::to_string(run++));
    const nlohmann::json job = {{"session_id", "0123456789abcdef0123456789abcdef"},
                                {"run_id", "bench"},
                                {"stage_dir", stage.string()},
                                {"workspace", dir.path().string()},
                                {"access_token", "k"},
                                {"model", "bench-model"},
                                {"base_url", server.base_url()},
                                {"user_input", "hi"},
                                {"recalled_memory", ""},
                                {"available_skills_summary", ""}};
    const Timings timings = run_once(job.dump());
    state.SetIterationTime(to_first_line ? timings.first_line : timings.exit);
  }
}
BENCHMARK_CAPTURE(BM_WorkerRun, first_line, true)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK_CAPTURE(BM_WorkerRun, whole_run, false)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace

BENCHMARK_MAIN();
