// Reading a long streamed answer, as whole processes: `curl -sN` (the reference), this program's
// client mode (LLM::chat alone) and `corvane -p`, each run against the same pre-rendered stream.
// The stream comes from a server thread of the driver that writes each event with its own write()
// from memory, so it is never the slower side; the readers are separate processes whose CPU time
// (user + system, from wait4) is charged to them start-up included. Runs go A B C A B C ..., and
// the figures are medians of the per-round ratios. A whole-process driver, not a Google Benchmark.
//
//   llm_stream_bench [events] [rounds] [corvane|-] [pause µs]
//       driver; defaults: 100000 events, 9 rounds, the corvane of this build, no pause (a pause
//       spaces the events so each reader gets them one at a time, as from a service)
//   llm_stream_bench --client URL BYTES    one LLM::chat; exits 1 unless BYTES of answer arrived
//   llm_stream_bench --serve EVENTS        only the server, printing its base URL (for profiling)
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/core/sse_server.hpp"
#include "src/llm.hpp"
#include "tests/support/build_paths.hpp"

extern char** environ;

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* TOKEN = "tok ";

// The events as services send them: one full chunk object per event, then usage and [DONE].
std::vector<std::string> render_events(int count) {
  std::vector<std::string> events;
  events.reserve(static_cast<std::size_t>(count) + 3);
  const std::string head =
      R"(data: {"id":"chatcmpl-bench","object":"chat.completion.chunk","created":1700000000,"model":"bench",)";
  for (int i = 0; i < count; ++i) {
    events.push_back(head + R"("choices":[{"index":0,"delta":{"content":")" + TOKEN +
                     R"("},"logprobs":null,"finish_reason":null}]})" + "\n\n");
  }
  events.push_back(head + R"("choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})" + "\n\n");
  events.push_back(head + R"("choices":[],"usage":{"prompt_tokens":12,"completion_tokens":)" + std::to_string(count) +
                   R"(,"total_tokens":)" + std::to_string(count + 12) + "}}\n\n");
  events.push_back("data: [DONE]\n\n");
  return events;
}

struct Run {
  double cpu_ms;
  double wall_ms;
};

// Runs a process with standard output to /dev/null; its CPU time comes from wait4.
Run run_process(const std::vector<std::string>& args, const std::vector<std::string>& extra_env) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_strings = extra_env;
  for (char** e = environ; *e != nullptr; ++e) env_strings.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& entry : env_strings) envp.push_back(entry.data());
  envp.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0].c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  const double wall = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(args[0] + " failed");
  auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
  return {ms(usage.ru_utime) + ms(usage.ru_stime), wall};
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

int client_mode(const std::string& base_url, std::size_t expected_bytes) {
  corvane::LLM llm("bench-model", "sk-bench", base_url, std::nullopt, std::nullopt, {}, json::object());
  const json messages = json::array({{{"role", "user"}, {"content", "go"}}});
  const auto response = llm.chat(messages, json::array());
  return response.content.size() == expected_bytes && response.finish_reason == "stop" ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--client") return client_mode(argv[2], std::stoul(argv[3]));
  if (argc == 3 && std::string(argv[1]) == "--serve") {
    // For profiling a reader by hand: serves the stream until killed.
    benchsupport::SseServer server(render_events(std::atoi(argv[2])));
    std::printf("%s\n", server.base_url().c_str());
    std::fflush(stdout);
    pause();
    return 0;
  }
  const int events = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 9;
  const std::string corvane = argc > 3 && std::string(argv[3]) != "-" ? argv[3] : testsupport::corvane_exe();
  const std::chrono::microseconds pause(argc > 4 ? std::atoi(argv[4]) : 0);
  benchsupport::SseServer server(render_events(events), pause);
  const std::string url = server.base_url();
  signal(SIGPIPE, SIG_IGN);

  const fs::path dir = fs::temp_directory_path() / ("llm_stream_bench_" + std::to_string(getpid()));
  fs::create_directories(dir / "home");

  corvane::LLM llm("bench-model", "sk-bench", url, std::nullopt, std::nullopt, {}, json::object());
  std::ofstream(dir / "body.json")
      << llm.build_request_body(json::array({{{"role", "user"}, {"content", "go"}}}), json::array(), nullptr).dump();

  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::string answer_bytes = std::to_string(std::strlen(TOKEN) * static_cast<std::size_t>(events));
  const std::vector<std::string> curl = {"curl",
                                         "-sN",
                                         "-H",
                                         "Content-Type: application/json",
                                         "-H",
                                         "Authorization: Bearer sk-bench",
                                         "--data-binary",
                                         "@" + (dir / "body.json").string(),
                                         url + "/chat/completions"};
  const std::vector<std::string> client = {self, "--client", url, answer_bytes};
  const std::vector<std::string> cli = {corvane, "-p", "go"};
  const std::vector<std::string> cli_env = {"HOME=" + (dir / "home").string(), "KESTREL_BASE_URL=" + url,
                                            "OPENAI_BASE_URL=" + url,          "KESTREL_API_KEY=sk-bench",
                                            "KESTREL_MODEL=bench-model",       "KESTREL_LOG_LEVEL=WARNING"};

  run_process(curl, {});
  run_process(client, {});
  run_process(cli, cli_env);
  std::vector<double> curl_cpu, client_cpu, cli_cpu, client_ratio, cli_ratio;
  for (int i = 0; i < rounds; ++i) {
    const Run a = run_process(curl, {});
    const Run b = run_process(client, {});
    const Run c = run_process(cli, cli_env);
    curl_cpu.push_back(a.cpu_ms);
    client_cpu.push_back(b.cpu_ms);
    cli_cpu.push_back(c.cpu_ms);
    client_ratio.push_back(b.cpu_ms / a.cpu_ms);
    cli_ratio.push_back(c.cpu_ms / a.cpu_ms);
  }
  std::printf(
      "%d-event stream, one write per event, %lld us apart; CPU time (user+sys) per whole process, %d "
      "paired rounds\n",
      events, static_cast<long long>(pause.count()), rounds);
  std::printf("  curl -sN          %8.1f ms  (reference)\n", median(curl_cpu));
  std::printf("  LLM::chat alone   %8.1f ms  ratio %.2f  (target <= 0.8)\n", median(client_cpu), median(client_ratio));
  std::printf("  corvane -p        %8.1f ms  ratio %.2f  (target <= 1.0)\n", median(cli_cpu), median(cli_ratio));

  fs::remove_all(dir);
  return 0;
}
