// Figures for the component manager: finding a port's owner among about 500 processes, `list` of
// 20 programs on closed ports (whole process), and `start all` against its slowest program.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/process.hpp"
#include "tests/support/net.hpp"
#include "dockhand/tracker.hpp"
#include "tests/support/build_paths.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// Starts words[0], searched on PATH, with all three standard streams on /dev/null and `cwd` as the
// working directory, and does not wait. `storage` holds copies so the char* pointers in argv stay
// valid until the spawn has returned.
pid_t spawn_quiet(const std::vector<std::string>& words, const fs::path& cwd) {
  std::vector<std::string> storage = words;
  std::vector<char*> argv;
  for (auto& word : storage) argv.push_back(word.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  pid_t pid = -1;
  posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Returns the raw wait status, not an exit code; the callers only feed it to DoNotOptimize or drop
// it.
int run_and_wait(const std::vector<std::string>& words, const fs::path& cwd) {
  pid_t pid = spawn_quiet(words, cwd);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}


// A listening socket held by this process, so the scan has exactly one owner to find.
struct Listener {
  // The socket is made in the member initializer, before the constructor body binds it.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int port = 0;
  Listener() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // sin_port stays 0, so the kernel picks a free port; getsockname then reads the chosen port
    // back.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd, 4);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
  }
  ~Listener() { ::close(fd); }
};

fs::path temp_dir() {
  std::string templ = (fs::temp_directory_path() / "dockhand-bench-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place and creates the directory, so the path is unique for each
  // call.
  return ::mkdtemp(templ.data());
}

void BM_PortOwnerScan(benchmark::State& state) {
  std::vector<pid_t> sleepers;
  // Counts every visible process, not only ours, and spawns sleepers until the table reaches
  // range(0), here 500. If the table already holds that many, none are spawned.
  while (common::list_processes().size() < static_cast<std::size_t>(state.range(0))) {
    sleepers.push_back(spawn_quiet({"sleep", "600"}, "/"));
  }
  Listener listener;
  std::size_t owners = 0;
  // The process list is read anew in each iteration, so the time covers listing the processes as
  // well as the scan.
  for (auto _ : state) {
    auto processes = common::list_processes();
    owners = dockhand::FindPortListeners(processes, static_cast<std::uint16_t>(listener.port)).size();
    benchmark::DoNotOptimize(owners);
  }
  state.counters["processes"] = static_cast<double>(common::list_processes().size());
  // `owners` is from the last iteration; a value other than 1 means the scan missed the listener
  // or found extra owners.
  state.counters["owners"] = static_cast<double>(owners);
  // Each sleeper is killed and then reaped, so none is left behind as a zombie.
  for (pid_t pid : sleepers) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
}
BENCHMARK(BM_PortOwnerScan)->Arg(500)->Unit(benchmark::kMillisecond);

void BM_ListClosedPorts(benchmark::State& state) {
  fs::path dir = temp_dir();
  std::string yaml = "programs:\n";
  for (int i = 0; i < state.range(0); ++i) {
    // Each program tracks a port that was free when asked, so `list` finds no listener on any of
    // them.
    yaml += "  - name: p" + std::to_string(i) + "\n    track_value: \"" + std::to_string(testsupport::free_loopback_port()) + "\"\n";
  }
  std::ofstream(dir / "config.yaml") << yaml;
  // Each iteration times a whole dockhand process from spawn to exit, which is why real time is
  // used.
  for (auto _ : state) benchmark::DoNotOptimize(run_and_wait({testsupport::dockhand_exe(), "list"}, dir));
  fs::remove_all(dir);
}
BENCHMARK(BM_ListClosedPorts)->Arg(20)->Unit(benchmark::kMillisecond)->UseRealTime();

// Programs that take 100, 200, 300 and 400 ms before they listen: one after the other they need
// about a second, all at once about as long as the slowest.
fs::path start_fixture() {
  fs::path dir = temp_dir();
  std::string yaml = "programs:\n";
  for (int i = 1; i <= 4; ++i) {
    std::string port = std::to_string(testsupport::free_loopback_port());
    // For i = 1..4 the shell sleeps 0.1 to 0.4 s and then execs the listener on that program's
    // port.
    yaml += "  - name: p" + std::to_string(i) + "\n    silent: true\n    track_value: \"" + port +
            "\"\n    command: /bin/sh\n    args: [\"-c\", \"sleep 0." + std::to_string(i) + "; exec " + testsupport::sibling_program("dockhand_bench_listener") +
            " " + port + "\"]\n";
  }
  std::ofstream(dir / "config.yaml") << yaml;
  return dir;
}

void BM_StartAll(benchmark::State& state) {
  fs::path dir = start_fixture();
  for (auto _ : state) {
    // Only `start all` is timed. `stop all` runs with the timer paused, so every iteration begins
    // with all programs stopped.
    run_and_wait({testsupport::dockhand_exe(), "start", "all"}, dir);
    state.PauseTiming();
    run_and_wait({testsupport::dockhand_exe(), "stop", "all"}, dir);
    state.ResumeTiming();
  }
  fs::remove_all(dir);
}
// A fixed three iterations, since each one lasts at least about as long as the slowest program.
BENCHMARK(BM_StartAll)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_StartEachInTurn(benchmark::State& state) {
  fs::path dir = start_fixture();
  for (auto _ : state) {
    // Four separate dockhand runs, each awaited before the next, so the delays add up instead of
    // overlapping.
    for (int i = 1; i <= 4; ++i) run_and_wait({testsupport::dockhand_exe(), "start", "p" + std::to_string(i)}, dir);
    state.PauseTiming();
    run_and_wait({testsupport::dockhand_exe(), "stop", "all"}, dir);
    state.ResumeTiming();
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_StartEachInTurn)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
