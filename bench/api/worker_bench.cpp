// `corvane chat-worker` against an instant scripted model: time from spawning the process to its
// first protocol line, and to its exit after a one-answer turn.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "tests/support/build_paths.hpp"
#include "tests/support/fake_llm_server.hpp"
#include "tests/support/temp_home.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

struct Timings {
  double first_line = 0;  // seconds
  double exit = 0;
};

// A worker as the server keeps one waiting: started with "--warm" ahead of its job. `warm_up`
// passes between the start and the job, so only the job's own cost is timed.
Timings run_once(const std::string& job, bool warm = false,
                 std::chrono::milliseconds warm_up = std::chrono::milliseconds(0)) {
  int in_pipe[2], out_pipe[2];
  if (::pipe(in_pipe) != 0 || ::pipe(out_pipe) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1]}) posix_spawn_file_actions_addclose(&actions, fd);
  std::string program = testsupport::corvane_exe();
  std::string mode = "chat-worker";
  std::string flag = "--warm";
  char* argv[] = {program.data(), mode.data(), warm ? flag.data() : nullptr, nullptr};
  auto start = Clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ) != 0) throw std::runtime_error("spawn");
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  if (warm) {
    std::this_thread::sleep_for(warm_up);
    start = Clock::now();
  }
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

// The preamble a server writes ahead of the job: this process's environment, the working directory.
std::string warm_preamble(const std::string& cwd) {
  nlohmann::json env = nlohmann::json::array();
  for (char** entry = environ; *entry; ++entry) env.push_back(*entry);
  env.push_back("KESTREL_CHAT_WORKER=1");
  return nlohmann::json{{"cwd", cwd}, {"env", env}}.dump() + "\n";
}

void BM_WorkerRun(benchmark::State& state, bool to_first_line, bool warm) {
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
    const std::string input = (warm ? warm_preamble(dir.path().string()) : std::string()) + job.dump();
    const Timings timings = run_once(input, warm, std::chrono::milliseconds(300));
    state.SetIterationTime(to_first_line ? timings.first_line : timings.exit);
  }
}
BENCHMARK_CAPTURE(BM_WorkerRun, first_line, true, false)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(30);
BENCHMARK_CAPTURE(BM_WorkerRun, whole_run, false, false)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(30);
// The server's path: the worker waited for its job; timed from the job's write to the first line.
BENCHMARK_CAPTURE(BM_WorkerRun, warm_first_line, true, true)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(30);

}  // namespace

BENCHMARK_MAIN();
