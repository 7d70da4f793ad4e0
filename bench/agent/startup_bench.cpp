// Start-up of `corvane --version` against `curl --version`, both as whole processes, run in turn
// (A B A B) so both meet the same load. CPU is the process's user plus system time as wait4
// reports it; the ratio is the median of the paired ratios.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/build_paths.hpp"

extern char** environ;

namespace {

struct Sample {
  double wall_ms = 0;
  double cpu_ms = 0;
};

// Runs `program --version` with its output discarded; false when it cannot start or fails.
bool run_version(const std::string& program, bool search_path, Sample& sample) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::string path = program;
  std::string flag = "--version";
  char* args[] = {path.data(), flag.data(), nullptr};
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int failed = search_path ? posix_spawnp(&pid, path.c_str(), &actions, nullptr, args, environ)
                                 : posix_spawn(&pid, path.c_str(), &actions, nullptr, args, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) return false;
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  sample.wall_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  const auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + t.tv_usec / 1e3; };
  sample.cpu_ms = ms(usage.ru_utime) + ms(usage.ru_stime);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
  std::vector<double> corvane_cpu, corvane_wall, curl_cpu, ratios;
  for (int i = 0; i < runs; ++i) {
    Sample ours, reference;
    if (!run_version(testsupport::corvane_exe(), false, ours)) return 1;
    if (!run_version("curl", true, reference)) {
      std::fputs("curl --version failed: is curl installed?\n", stderr);
      return 1;
    }
    corvane_cpu.push_back(ours.cpu_ms);
    corvane_wall.push_back(ours.wall_ms);
    curl_cpu.push_back(reference.cpu_ms);
    // Process CPU is counted in clock ticks on some kernels; a zero reference gives no ratio.
    if (reference.cpu_ms > 0) ratios.push_back(ours.cpu_ms / reference.cpu_ms);
  }
  std::printf("corvane --version: runs=%d cpu median=%.2f ms wall median=%.2f ms; curl --version cpu median=%.2f ms",
              runs, median(corvane_cpu), median(corvane_wall), median(curl_cpu));
  if (!ratios.empty()) std::printf("; paired cpu ratio median=%.2f", median(ratios));
  std::printf("\n");
  return 0;
}
