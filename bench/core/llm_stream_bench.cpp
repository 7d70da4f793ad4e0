// Times a 10,000-chunk stream from fake_llm read through LLM::chat against the same stream read by
// the curl program, and prints the ratio. A whole-process driver, not a Google Benchmark.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "src/llm.hpp"
#include "tests/support/build_paths.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;
namespace fs = std::filesystem;

constexpr int CHUNKS = 10000;
constexpr int RUNS = 9;

pid_t spawn(const std::vector<std::string>& args, int stdout_fd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdout_fd, STDOUT_FILENO);
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0].c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
  return pid;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main() {
  const fs::path dir = fs::temp_directory_path() / ("llm_stream_bench_" + std::to_string(getpid()));
  fs::create_directories(dir);
  const json script = {{"responses", json::array({{{"repeat", {{"count", CHUNKS}, {"content", "tok "}}},
                                                    {"finish_reason", "stop"}}})},
                       {"when_exhausted", "repeat_last"}};
  std::ofstream(dir / "script.json") << script.dump();

  int fds[2];
  if (pipe(fds) != 0) return 1;
  const pid_t server = spawn({testsupport::fake_llm_exe(), "--script", (dir / "script.json").string()}, fds[1]);
  close(fds[1]);
  std::string line;
  char c = 0;
  while (read(fds[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  const std::string base_url = "http://127.0.0.1:" + line.substr(line.rfind(':') + 1) + "/v1";

  corvane::LLM llm("bench-model", "sk-bench", base_url, std::nullopt, std::nullopt, {}, json::object());
  const json messages = json::array({{{"role", "user"}, {"content", "go"}}});
  std::ofstream(dir / "body.json") << llm.build_request_body(messages, json::array(), nullptr).dump();

  auto time_client = [&] {
    const auto start = Clock::now();
    const auto response = llm.chat(messages, json::array());
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (response.content.size() != 4u * CHUNKS) throw std::runtime_error("short stream");
    return seconds;
  };
  auto time_curl = [&] {
    const auto start = Clock::now();
    const pid_t pid = spawn({"curl", "-sN", "-o", "/dev/null", "-H", "Content-Type: application/json", "-H",
                             "Authorization: Bearer sk-bench", "--data-binary", "@" + (dir / "body.json").string(),
                             base_url + "/chat/completions"},
                            -1);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("curl failed");
    return std::chrono::duration<double>(Clock::now() - start).count();
  };

  time_client();
  time_curl();
  std::vector<double> client_times, curl_times;
  for (int i = 0; i < RUNS; ++i) {
    client_times.push_back(time_client());
    curl_times.push_back(time_curl());
  }
  const double client = median(client_times);
  const double curl = median(curl_times);
  std::printf("%d-chunk stream, median of %d runs\n", CHUNKS, RUNS);
  std::printf("  LLM::chat      %8.2f ms  (%.0f ns per chunk)\n", client * 1e3, client * 1e9 / CHUNKS);
  std::printf("  curl -sN       %8.2f ms  (%.0f ns per chunk)\n", curl * 1e3, curl * 1e9 / CHUNKS);
  std::printf("  ratio          %8.2f  (target at most 1.2)\n", client / curl);

  kill(server, SIGKILL);
  waitpid(server, nullptr, 0);
  fs::remove_all(dir);
  return 0;
}
