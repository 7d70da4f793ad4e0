// Local runtime figures, run by hand (never a pass/fail test):
//   local_runtime_bench download [part MiB = 128] [rounds = 5]
//     4 parts into an empty cache through download(), interleaved with `curl -o` of the same parts
//     plus `openssl dgst -sha256`; throughput ratios (median, min) and the peak RSS of our side.
//   local_runtime_bench routes [requests = 200]
//     GET /local-runtime/engine/status (vLLM health answered) and POST /local-runtime/model/status
//     (an instant probe) beside GET /health: median and p95 latency.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "common/hash.hpp"
#include "common/http_client.hpp"
#include "src/api/http_server.hpp"
#include "src/api/local_runtime_routes.hpp"
#include "src/local_runtime/download.hpp"
#include "tests/support/scripted_server.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Takes the vector by value so the caller's order is kept. For an even count it returns the upper
// middle: 4 values give index 2.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Index floor(p × n), capped at n − 1: for 200 values and p = 0.95 this is index 190.
double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())))];
}

// Each 4-byte word is the next state of a multiply-add recurrence started at `seed`, copied in
// host byte order. The last size % 4 bytes stay zero. Equal seeds give equal bytes, so every part
// is the same in each run.
std::string pseudo_random(std::size_t size, std::uint32_t seed) {
  std::string data(size, '\0');
  for (std::size_t i = 0; i + 4 <= size; i += 4) {
    seed = seed * 1664525u + 1013904223u;
    std::memcpy(&data[i], &seed, 4);
  }
  return data;
}

// The parts are served by a child process, so our peak RSS is the downloader's alone.
int download_bench(std::size_t part_mib, int rounds) {
  // Shifting by 20 converts MiB to bytes: 128 gives 134217728 bytes per part.
  const std::size_t part_size = part_mib << 20;
  const fs::path root = fs::temp_directory_path() / ("lr-bench-" + std::to_string(::getpid()));
  fs::create_directories(root);
  // The pipe carries the server's port from the child to the parent as one line ending in a
  // newline.
  int ready[2];
  if (::pipe(ready) != 0) return 1;
  const pid_t server_pid = ::fork();
  // The child builds the four parts, their hashes and the manifest, and then sleeps in pause()
  // until the parent kills it.
  if (server_pid == 0) {
    ::close(ready[0]);
    testsupport::ScriptedServer server;
    std::string manifest = "[meta]\noriginal_file = \"model.bin\"\n";
    common::Sha256 whole;
    std::string parts_toml;
    for (int i = 1; i <= 4; ++i) {
      std::string data = pseudo_random(part_size, static_cast<std::uint32_t>(i));
      // The whole-file hash is fed the parts in order 1 to 4, so it matches the concatenation the
      // manifest describes.
      whole.update(data);
      parts_toml += "\n[[parts]]\nname = \"p" + std::to_string(i) + "\"\nindex = " + std::to_string(i) +
                    "\nsize = " + std::to_string(part_size) + "\nsha256 = \"" + common::sha256_hex(data) + "\"\n";
      server.add_file("/m/p" + std::to_string(i), std::move(data));
    }
    manifest +=
        "sha256 = \"" + whole.finish_hex() + "\"\ntotal_size = " + std::to_string(4 * part_size) + "\n" + parts_toml;
    server.add_file("/m/manifest.toml", manifest);
    const std::string port = std::to_string(server.port()) + "\n";
    if (::write(ready[1], port.data(), port.size()) < 0) ::_exit(1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  std::string port;
  // Reads one byte at a time until a newline or end of file; if the child exits first, `port`
  // stays empty.
  for (char c; ::read(ready[0], &c, 1) == 1 && c != '\n';) port += c;
  ::close(ready[0]);
  const std::string base = "http://127.0.0.1:" + port + "/m/";
  std::vector<double> ours, reference, plain;
  const double bytes = 4.0 * static_cast<double>(part_size);
  // Each round runs ours, curl with openssl, and plain curl back to back, so changes in machine
  // load fall on all three alike.
  for (int round = 0; round < rounds; ++round) {
    // The cache is removed before each round, so download() always starts empty and fetches all
    // four parts.
    fs::remove_all(root / "cache");
    auto start = Clock::now();
    const auto result = corvane::local_runtime::download(base + "manifest.toml", (root / "cache").string(), "m");
    // Throughput is bytes per second over all four parts, converted to MiB/s only when printed.
    ours.push_back(bytes / seconds_since(start));
    if (!result.success) std::fprintf(stderr, "download failed: %s\n", result.msg.c_str());
    fs::remove_all(root / "curl");
    fs::create_directories(root / "curl");
    start = Clock::now();
    // One part after the other, as our download runs with one worker on a two-processor machine.
    std::string command = "cd '" + (root / "curl").string() + "' && for p in p1 p2 p3 p4; do curl -s -o $p " + base +
                          "$p; done; openssl dgst -sha256 p1 p2 p3 p4 > /dev/null";
    // A failed command is reported, but its time is still recorded.
    if (std::system(command.c_str()) != 0) std::fprintf(stderr, "curl reference failed\n");
    reference.push_back(bytes / seconds_since(start));
    fs::remove_all(root / "curl");
    fs::create_directories(root / "curl");
    start = Clock::now();
    command = "cd '" + (root / "curl").string() + "' && for p in p1 p2 p3 p4; do curl -s -o $p " + base + "$p; done";
    if (std::system(command.c_str()) != 0) std::fprintf(stderr, "curl failed\n");
    plain.push_back(bytes / seconds_since(start));
  }
  ::kill(server_pid, SIGKILL);
  ::waitpid(server_pid, nullptr, 0);
  fs::remove_all(root);
  std::vector<double> ratio, plain_ratio;
  // Ratios are formed round by round, so the median ratio need not equal the ratio of the medians.
  for (int i = 0; i < rounds; ++i) {
    ratio.push_back(ours[i] / reference[i]);
    plain_ratio.push_back(ours[i] / plain[i]);
  }
  // RUSAGE_SELF excludes children, so neither the forked server nor the curl and openssl runs
  // count in the peak RSS.
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  // The worker count printed is computed here as half the hardware threads, at least 1; it is not
  // read back from download().
  std::printf("parts 4 x %zu MiB, %d rounds, %u download workers\n", part_mib, rounds,
              std::max(1u, std::thread::hardware_concurrency() / 2));
  std::printf("ours (download+merge)      median %.0f MiB/s\n", median(ours) / (1 << 20));
  std::printf("curl -o + openssl dgst     median %.0f MiB/s\n", median(reference) / (1 << 20));
  std::printf("ratio ours/reference       median %.2f  min %.2f\n", median(ratio),
              *std::min_element(ratio.begin(), ratio.end()));
  std::printf("ratio ours/plain curl -o   median %.2f  min %.2f\n", median(plain_ratio),
              *std::min_element(plain_ratio.begin(), plain_ratio.end()));
  std::printf("peak RSS                   %ld MiB\n", usage.ru_maxrss / 1024);
  return 0;
}

// Each request is timed from send to return; the reply is neither checked nor kept.
std::vector<double> latencies_ms(const std::string& method, const std::string& url, int requests) {
  std::vector<double> out;
  for (int i = 0; i < requests; ++i) {
    common::HttpRequest request;
    request.method = method;
    request.url = url;
    const auto start = Clock::now();
    common::http_send(request);
    out.push_back(seconds_since(start) * 1000.0);
  }
  return out;
}

// Sets up a scripted engine that answers health and chat completions, writes a config that points
// both the engine port and the client base URL at it, and serves the local-runtime routes plus a
// plain /health on a port the system picks.
int routes_bench(int requests) {
  const fs::path root = fs::temp_directory_path() / ("lr-bench-" + std::to_string(::getpid()));
  fs::create_directories(root);
  testsupport::ScriptedServer engine;
  engine.set_reply("GET", "/health", {200, ""});
  engine.set_reply("POST", "/v1/chat/completions", {200, R"({"choices": [{"message": {"content": "h"}}]})"});
  const nlohmann::json config = {{"model_engine", {{"vllm", {{"version", "0.6"}, {"port", engine.port()}}}}},
                                 {"client", {{"base_url", engine.url("/v1")}, {"model", "m"}, {"model_size", 7}}}};
  const fs::path config_path = root / "runtime.json";
  // The routes read the configuration from this file through settings.config_path.
  FILE* file = std::fopen(config_path.c_str(), "w");
  std::fputs(config.dump().c_str(), file);
  std::fclose(file);
  corvane::local_runtime::InstallJobs jobs;
  corvane::api::LocalRuntimeRouteSettings settings;
  settings.config_path = config_path;
  auto routes = corvane::api::local_runtime_routes(jobs, settings);
  // The added /health route has no guard and answers a fixed JSON body, which gives the baseline
  // for the other two routes.
  routes.push_back(
      {"GET", "/health", "health", false, corvane::api::RouteGuard::none, true, [](const corvane::api::ApiRequest&) {
         return corvane::api::ApiResponse::json(200, {{"status", "ok"}});
       }});
  corvane::api::HttpServerOptions options;
  options.port = 0;
  corvane::api::HttpServer server(routes, options);
  // bind() runs first so the port is known before listen() starts on its own thread.
  const int port = server.bind();
  std::thread serving([&] { server.listen(); });
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  // The 20 warm-up requests are discarded.
  latencies_ms("GET", base + "/health", 20);  // warm-up
  const auto health = latencies_ms("GET", base + "/health", requests);
  const auto engine_status = latencies_ms("GET", base + "/local-runtime/engine/status", requests);
  const auto model_status = latencies_ms("POST", base + "/local-runtime/model/status", requests);
  std::printf("%d requests each          median ms   p95 ms\n", requests);
  std::printf("GET /health                  %7.2f  %7.2f\n", median(health), percentile(health, 0.95));
  std::printf("GET engine/status (vLLM)     %7.2f  %7.2f\n", median(engine_status), percentile(engine_status, 0.95));
  std::printf("POST model/status (probe)    %7.2f  %7.2f\n", median(model_status), percentile(model_status, 0.95));
  // stop() has to come before join(), since listen() only returns once the server is stopped.
  server.stop();
  serving.join();
  fs::remove_all(root);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "download") {
    return download_bench(argc > 2 ? std::stoul(argv[2]) : 128, argc > 3 ? std::stoi(argv[3]) : 5);
  }
  if (mode == "routes") return routes_bench(argc > 2 ? std::stoi(argv[2]) : 200);
  std::fprintf(stderr, "usage: local_runtime_bench download [part MiB] [rounds] | routes [requests]\n");
  return 2;
}
