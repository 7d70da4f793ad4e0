// Start-up time of `corvane --version`: repeated whole-process runs.
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <cstdio>
#include <fcntl.h>
#include <vector>

#include "tests/support/build_paths.hpp"

extern char** environ;

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 50;
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    std::string program_path = testsupport::corvane_exe();
    char* program = program_path.data();
    char flag[] = "--version";
    char* args[] = {program, flag, nullptr};
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (posix_spawn(&pid, program, &actions, nullptr, args, environ) != 0) return 1;
    int status = 0;
    waitpid(pid, &status, 0);
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    posix_spawn_file_actions_destroy(&actions);
  }
  std::sort(times.begin(), times.end());
  double sum = 0;
  for (double t : times) sum += t;
  std::printf("corvane --version: runs=%d min=%.2f ms median=%.2f ms mean=%.2f ms\n", runs, times.front(),
              times[times.size() / 2], sum / static_cast<double>(times.size()));
  return 0;
}
