// `corvane serve` as a client sees it, against scripted models on loopback: time to the first chat event,
// the relay cost of each token event (wall and server CPU), 16 chats at once on two cores with what they leave
// behind (descriptors, child processes, staging directories), and the server's resident memory.
// Prints figures only: nothing here passes or fails on a timing.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/fake_llm_server.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/build_paths.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// The default `end` is evaluated at each call, so a one-argument call measures up to now.
double ms_since(Clock::time_point start, Clock::time_point end = Clock::now()) {
  return std::chrono::duration<double, std::milli>(end - start).count();
}

// ---- /proc readings of the server process ----

std::string read_file(const fs::path& path) {
  // Reads the whole file; a file that cannot be opened yields an empty string.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The fields of /proc/<pid>/stat after the command name, which may itself hold spaces and parentheses.
std::vector<std::string> stat_fields(pid_t pid) {
  const std::string text = read_file("/proc/" + std::to_string(pid) + "/stat");
  // The last ')' ends the command name even when the name contains ')'. For "42 (a) b) S 1 …" the
  // fields start at "S".
  const auto close = text.rfind(')');
  std::vector<std::string> fields;
  if (close == std::string::npos) return fields;
  std::istringstream rest(text.substr(close + 1));
  for (std::string field; rest >> field;) fields.push_back(field);
  return fields;  // fields[0] is the state (stat field 3)
}

struct CpuTicks {
  long self = 0;      // utime + stime
  long children = 0;  // cutime + cstime: chat workers the server has reaped
};

// With fields[0] as stat field 3, indices 11–14 are utime, stime, cutime and cstime. A vanished
// process or a short line gives zeros.
CpuTicks cpu_ticks(pid_t pid) {
  const auto f = stat_fields(pid);
  if (f.size() < 15) return {};
  return {std::stol(f[11]) + std::stol(f[12]), std::stol(f[13]) + std::stol(f[14])};
}

double ticks_to_ms(long ticks) {
  // Read once; at 100 ticks per second, 37 ticks become 370 ms.
  static const long per_second = ::sysconf(_SC_CLK_TCK);
  return 1000.0 * static_cast<double>(ticks) / static_cast<double>(per_second);
}

int open_fd_count(pid_t pid) {
  std::error_code ec;
  int count = 0;
  // The error_code form turns a vanished process into a count of 0 instead of an exception.
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end; it.increment(ec)) {
    ++count;
  }
  return count;
}

// Zombies count too: a child the server has not reaped is still a leak.
int child_process_count(pid_t parent) {
  std::error_code ec;
  int count = 0;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Only all-digit names in /proc are processes; f[1] is the parent pid (stat field 4).
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    const auto f = stat_fields(std::stoi(name));
    if (f.size() > 1 && f[1] == std::to_string(parent)) ++count;
  }
  return count;
}

long vm_rss_kib(pid_t pid) {
  std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    // The value is in kB; stol skips the padding after "VmRSS:" and stops at " kB". It returns -1
    // when the line is absent.
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Counts entries of the server's TMPDIR whose names begin with "corvane-".
int staging_dir_count(const fs::path& tmpdir) {
  std::error_code ec;
  int count = 0;
  for (fs::directory_iterator it(tmpdir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().rfind("corvane-", 0) == 0) ++count;
  }
  return count;
}

// ---- the server as a child process ----

class ServeProcess {
 public:
  // HOME and TMPDIR point into the scratch directory, so the server's files and staging
  // directories can be counted and vanish with it.
  ServeProcess(const fs::path& scratch, const std::string& base_url) : home_(scratch / "home"), tmp_(scratch / "tmp") {
    fs::create_directories(home_);
    fs::create_directories(tmp_);
    log_ = scratch / "serve.log";
    int out[2];
    // Both pipe ends are close-on-exec; dup2 onto fd 1 gives the child a copy without that flag,
    // so the server inherits only its stdout.
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // A group of its own, so whatever the server leaves running can be ended with it.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Together with pgroup 0, the child's group id becomes its own pid, which is what kill(-pid_)
    // in stop() addresses.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    std::vector<std::string> args = {testsupport::corvane_exe(), "serve", "--host", "127.0.0.1", "--port", "0"};
    // A fixed, minimal environment: only these six variables reach the server.
    std::vector<std::string> env = {"HOME=" + home_.string(),      "TMPDIR=" + tmp_.string(),
                                    "OPENAI_BASE_URL=" + base_url, "OPENAI_API_KEY=bench-key",
                                    "KESTREL_LOG_LEVEL=WARNING",   "PATH=/usr/bin:/bin"};
    std::vector<char*> argv, envp;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    for (auto& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    // posix_spawn does no PATH search, so the built executable is run by its full path.
    const int rc = ::posix_spawn(&pid_, testsupport::corvane_exe(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(out[1]);
    if (rc != 0) {
      ::close(out[0]);
      throw std::runtime_error("cannot start corvane serve");
    }
    // With the write end closed in this process, reads here reach end of file once every holder of
    // the server's stdout has closed it.
    out_fd_ = out[0];
    // Waits up to 20 s for the announcement line; with --port 0 it carries the port the system
    // chose.
    const std::string line = read_first_line(std::chrono::seconds(20));
    const std::string prefix = "Starting Corvane API on http://127.0.0.1:";
    if (line.rfind(prefix, 0) != 0) {
      stop();
      throw std::runtime_error("corvane serve did not start: '" + line + "'\n" + read_file(log_));
    }
    port_ = std::stoi(line.substr(prefix.size()));
    // Whatever else it prints must not fill the pipe and block it.
    drain_ = std::thread([fd = out_fd_] {
      char buffer[4096];
      while (::read(fd, buffer, sizeof buffer) > 0) {
      }
    });
  }

  ~ServeProcess() { stop(); }
  ServeProcess(const ServeProcess&) = delete;
  ServeProcess& operator=(const ServeProcess&) = delete;

  pid_t pid() const { return pid_; }
  int port() const { return port_; }
  const fs::path& tmpdir() const { return tmp_; }

  // SIGTERM first, as an operator would; the whole group is killed if it has not gone within a few seconds.
  void stop() {
    // stop() runs from the constructor's failure path and from the destructor; pid_ = -1 and
    // out_fd_ = -1 make a second call do nothing.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      const auto deadline = Clock::now() + std::chrono::seconds(5);
      int status = 0;
      pid_t reaped = 0;
      // Polls every 10 ms for up to 5 s for the server to exit after SIGTERM.
      while ((reaped = ::waitpid(pid_, &status, WNOHANG)) == 0 && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      ::kill(-pid_, SIGKILL);
      // The group gets SIGKILL whether or not the server exited, ending anything it left running;
      // a blocking wait follows only when the polling loop never reaped it.
      if (reaped == 0) ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
    // Joining after the kill, so the pipe's writers are gone and the drain thread's read returns
    // 0.
    if (drain_.joinable()) drain_.join();
    if (out_fd_ >= 0) ::close(out_fd_);
    out_fd_ = -1;
  }

 private:
  // Reads one byte at a time, so nothing past the newline is taken from the pipe. The 100 ms poll
  // lets the deadline be checked; timeout, end of file or error returns whatever partial line was
  // read.
  std::string read_first_line(std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    std::string line;
    char c = 0;
    while (Clock::now() < deadline) {
      pollfd p{out_fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      if (::read(out_fd_, &c, 1) != 1 || c == '\n') break;
      line.push_back(c);
    }
    return line;
  }

  fs::path home_, tmp_, log_;
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int port_ = 0;
  std::thread drain_;
};

// ---- HTTP on a raw loopback socket; every wait is bounded by a deadline ----

class Connection {
 public:
  // Loopback only, with a blocking connect, so a full listen backlog shows up as time spent in the
  // constructor.
  explicit Connection(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd_);
      throw std::runtime_error("connect to 127.0.0.1:" + std::to_string(port) + " failed");
    }
  }
  ~Connection() { ::close(fd_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void send_all(const std::string& data) {
    for (std::size_t sent = 0; sent < data.size();) {
      // MSG_NOSIGNAL makes a peer that has closed show up as a failed send, not a signal.
      const ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send failed");
      sent += static_cast<std::size_t>(n);
    }
  }

  // Appends what arrives to `out`; false at end of stream or when the deadline passes.
  bool read_some(std::string& out, Clock::time_point deadline) {
    // Truncated to whole milliseconds, so less than 1 ms left counts as expired.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    // Timeout and poll failure both return false, the same as end of stream; callers do not tell
    // them apart.
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char buffer[65536];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    out.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

 private:
  int fd_ = -1;
};

std::string http_get(int port, const std::string& path) {
  Connection connection(port);
  // With "Connection: close" the server ends the stream, so reading to end of file gathers the
  // whole response, headers included.
  connection.send_all("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  std::string response;
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (connection.read_some(response, deadline)) {
  }
  return response;
}

struct ChatOutcome {
  double connect_ms = -1;
  double to_session_start_ms = -1;
  double to_end_ms = -1;    // to the last event: done, error or abort
  double to_close_ms = -1;  // to the end of the stream
  std::string last_type;    // "" when the stream ended without a final event
  long token_events = 0;
  std::size_t response_chars = 0;
};

// The event type of one `data: ` payload; the server writes "type" first, so a full parse is rarely needed.
std::string event_type(std::string_view payload) {
  constexpr std::string_view quick = R"({"type":")";
  if (payload.substr(0, quick.size()) == quick) {
    const auto end = payload.find('"', quick.size());
    if (end != std::string_view::npos) return std::string(payload.substr(quick.size(), end - quick.size()));
  }
  try {
    const json event = json::parse(payload);
    return event.value("type", "");
  } catch (const std::exception&) {
    return "";
  }
}

ChatOutcome chat(int port, const std::string& message, std::chrono::seconds limit) {
  const std::string body = json{{"access_token", "tok"}, {"message", message}}.dump();
  const std::string request =
      "POST /chat HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Connection: close\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  ChatOutcome outcome;
  // The clock starts before connect: a full listen backlog shows up as a stalled connect, not in the server.
  const auto start = Clock::now();
  const auto deadline = start + limit;
  // connect_ms covers the TCP connect alone; any connect failure throws out of chat().
  Connection connection(port);
  outcome.connect_ms = ms_since(start);
  connection.send_all(request);
  std::string buffer;
  std::size_t scanned = 0;
  bool finished = false;
  while (!finished && connection.read_some(buffer, deadline)) {
    const auto now = Clock::now();
    // Events arrive whole inside one chunk each, so chunk framing can be ignored and lines scanned as they come.
    for (std::size_t newline; !finished && (newline = buffer.find('\n', scanned)) != std::string::npos;) {
      const std::string_view line(buffer.data() + scanned, newline - scanned);
      scanned = newline + 1;
      // Header lines, chunk-size lines and blank lines all fail this test and are skipped.
      if (line.rfind("data: ", 0) != 0) continue;
      const std::string_view payload = line.substr(6);
      const std::string type = event_type(payload);
      if (type == "token") {
        ++outcome.token_events;
      } else if (type == "session_start" && outcome.to_session_start_ms < 0) {
        outcome.to_session_start_ms = ms_since(start, now);
      } else if (type == "done" || type == "error" || type == "abort") {
        outcome.to_end_ms = ms_since(start, now);
        outcome.last_type = type;
        finished = true;
        if (type == "done") {
          try {
            // The reply's length in bytes of its JSON string; a payload that does not parse leaves
            // 0.
            outcome.response_chars = json::parse(payload).value("full_response", "").size();
          } catch (const std::exception&) {
          }
        }
      }
    }
    // Keep the buffer small on long streams: only an unfinished line needs to stay.
    if (scanned > (1 << 20)) {
      buffer.erase(0, scanned);
      scanned = 0;
    }
  }
  // Read to the end so the server sees an orderly close rather than a reset.
  std::string rest;
  while (connection.read_some(rest, std::min(deadline, Clock::now() + std::chrono::seconds(2)))) rest.clear();
  // Includes the drain, so to_close_ms ≥ to_end_ms whenever a final event arrived.
  outcome.to_close_ms = ms_since(start);
  return outcome;
}

// ---- figures ----

double percentile(std::vector<double> values, double p) {
  // Linear interpolation between ranks; an empty list gives -1. For 5 values and p = 0.9, rank =
  // 3.6, giving v[3] + 0.6 × (v[4] − v[3]). At p = 1.0 high is clamped, giving the maximum.
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  const double rank = p * static_cast<double>(values.size() - 1);
  const auto low = static_cast<std::size_t>(rank);
  const auto high = std::min(low + 1, values.size() - 1);
  return values[low] + (rank - static_cast<double>(low)) * (values[high] - values[low]);
}

// "repeat_last" gives every chat, the warm-up included, the same one-chunk "hi" reply.
json one_answer_script() {
  return {{"responses", {{{"chunks", {{{"content", "hi"}}}}, {"finish_reason", "stop"}}}},
          {"when_exhausted", "repeat_last"}};
}

// One response holding a repeat entry of `count` and content "x", for the relay size being
// measured.
json repeated_tokens_script(int count) {
  return {{"responses", {{{"repeat", {{"count", count}, {"content", "x"}}}, {"finish_reason", "stop"}}}},
          {"when_exhausted", "repeat_last"}};
}

// At least chunks × delay_ms of model time per chat: 20 × 5 ms = 100 ms in bench_concurrent.
json slow_script(int chunks, int delay_ms) {
  json list = json::array();
  for (int i = 0; i < chunks; ++i) list.push_back({{"content", "w"}, {"delay_ms", delay_ms}});
  return {{"responses", {{{"chunks", list}, {"finish_reason", "stop"}}}}, {"when_exhausted", "repeat_last"}};
}

// Waits (bounded) until the run's workers are reaped, so their CPU is counted and the next run starts clean.
void wait_for_no_children(pid_t server, std::chrono::milliseconds limit) {
  // Polls every 5 ms; a worker's CPU reaches the server's cutime and cstime only after it is
  // reaped.
  const auto deadline = Clock::now() + limit;
  while (child_process_count(server) > 0 && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void bench_first_event(int runs) {
  testsupport::TempDir scratch;
  testsupport::FakeLlmServer model(scratch.path(), one_answer_script());
  ServeProcess server(scratch.path(), model.base_url());
  chat(server.port(), "warm-up", std::chrono::seconds(30));  // the first run pays for cold caches
  wait_for_no_children(server.pid(), std::chrono::seconds(2));
  std::vector<double> first, whole;
  int done = 0;
  for (int i = 0; i < runs; ++i) {
    const ChatOutcome outcome = chat(server.port(), "hi", std::chrono::seconds(30));
    // Runs without a session_start are left out of the first row, and runs that did not end in
    // done are left out of the second.
    if (outcome.to_session_start_ms >= 0) first.push_back(outcome.to_session_start_ms);
    if (outcome.last_type == "done") {
      ++done;
      whole.push_back(outcome.to_end_ms);
    }
    wait_for_no_children(server.pid(), std::chrono::seconds(2));
  }
  std::printf("\n1. POST /chat to session_start (instant model, new session each run, %d runs, %d ended done)\n", runs,
              done);
  std::printf("   %-34s %10s %10s %10s\n", "", "median", "p90", "max");
  std::printf("   %-34s %10.2f %10.2f %10.2f\n", "to session_start [ms]", percentile(first, 0.5),
              percentile(first, 0.9), percentile(first, 1.0));
  std::printf("   %-34s %10.2f %10.2f %10.2f\n", "to done [ms]", percentile(whole, 0.5), percentile(whole, 0.9),
              percentile(whole, 1.0));
}

struct RelayFigures {
  double wall_ms = -1;       // median over runs
  double server_cpu_ms = 0;  // mean per run
  double worker_cpu_ms = 0;  // mean per run, workers reaped by the server
  long token_events = 0;     // of the last run
  std::size_t response_chars = 0;
  int done = 0;
};

// A new model and server per token count, each warmed up once before measuring.
RelayFigures relay_run(int tokens, int runs) {
  testsupport::TempDir scratch;
  testsupport::FakeLlmServer model(scratch.path(), repeated_tokens_script(tokens));
  ServeProcess server(scratch.path(), model.base_url());
  chat(server.port(), "warm-up", std::chrono::seconds(120));
  wait_for_no_children(server.pid(), std::chrono::seconds(2));
  RelayFigures figures;
  std::vector<double> walls;
  long self_ticks = 0, child_ticks = 0;
  for (int i = 0; i < runs; ++i) {
    // The ticks bracket the chat and the wait for reaping, so the workers' CPU for this run is
    // counted in children.
    const CpuTicks before = cpu_ticks(server.pid());
    const ChatOutcome outcome = chat(server.port(), "count", std::chrono::seconds(120));
    wait_for_no_children(server.pid(), std::chrono::seconds(2));
    const CpuTicks after = cpu_ticks(server.pid());
    self_ticks += after.self - before.self;
    child_ticks += after.children - before.children;
    if (outcome.last_type == "done") ++figures.done;
    walls.push_back(outcome.to_end_ms);
    // Taken from the last run only, as a check that the relay delivered the scripted amount.
    figures.token_events = outcome.token_events;
    figures.response_chars = outcome.response_chars;
  }
  figures.wall_ms = percentile(walls, 0.5);
  // Means per run at tick resolution: at 100 ticks per second, one tick is 10 ms.
  figures.server_cpu_ms = ticks_to_ms(self_ticks) / runs;
  figures.worker_cpu_ms = ticks_to_ms(child_ticks) / runs;
  return figures;
}

void bench_relay(int runs) {
  const int small = 2000, large = 20000;
  const RelayFigures a = relay_run(small, runs);
  const RelayFigures b = relay_run(large, runs);
  std::printf("\n2. Relay of token events (one chat per run, %d runs per size; CPU is the mean per run)\n", runs);
  std::printf("   %-8s %6s %12s %12s %12s %14s %16s\n", "chunks", "done", "token events", "reply chars", "wall [ms]",
              "server CPU [ms]", "worker CPU [ms]");
  for (const auto& [n, f] : {std::pair{small, a}, std::pair{large, b}}) {
    std::printf("   %-8d %3d/%-2d %12ld %12zu %12.1f %14.1f %16.1f\n", n, f.done, runs, f.token_events,
                f.response_chars, f.wall_ms, f.server_cpu_ms, f.worker_cpu_ms);
  }
  // The difference of the two sizes cancels the fixed per-chat cost. A wall of 900 ms against 180
  // ms gives 1000 × 720 / 18000 = 40 us per token.
  const double span = large - small;
  std::printf("   per token, (N=%d - N=%d) / %d:  wall %.2f us   server CPU %.2f us   worker CPU %.2f us\n", large,
              small, large - small, 1000.0 * (b.wall_ms - a.wall_ms) / span,
              1000.0 * (b.server_cpu_ms - a.server_cpu_ms) / span, 1000.0 * (b.worker_cpu_ms - a.worker_cpu_ms) / span);
}

struct Leftovers {
  int fds = 0, children = 0, staging = 0;
};

// Polls every 20 ms until descriptors are back to the baseline or lower, with no children and no
// staging directories, or until the deadline. Either way it returns the last reading.
Leftovers settle(const ServeProcess& server, int baseline_fds, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  Leftovers now;
  for (;;) {
    now = {open_fd_count(server.pid()), child_process_count(server.pid()), staging_dir_count(server.tmpdir())};
    if ((now.fds <= baseline_fds && now.children == 0 && now.staging == 0) || Clock::now() >= deadline) return now;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void bench_concurrent(int sessions, int rounds) {
  const int chunks = 20, delay_ms = 5;
  testsupport::TempDir scratch;
  testsupport::FakeLlmServer model(scratch.path(), slow_script(chunks, delay_ms));
  ServeProcess server(scratch.path(), model.base_url());
  const std::string health = http_get(server.port(), "/health");
  // Only the status line is checked; the result is reported in the memory section, not used to
  // stop.
  const bool health_ok = health.rfind("HTTP/1.1 200", 0) == 0;
  // The server closes its side of the /health connection a moment after the client sees the end of it.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const long rss_idle = vm_rss_kib(server.pid());
  // The baseline is taken after the /health connection has had time to close, so settle() compares
  // against an idle server.
  const int fds_before = open_fd_count(server.pid());
  std::printf("\n3. %d concurrent chats (model: %d chunks, %d ms apart), %d rounds on one server\n", sessions, chunks,
              delay_ms, rounds);
  std::printf("   before: open fds %d, child processes %d, corvane-* in TMPDIR %d\n", fds_before,
              child_process_count(server.pid()), staging_dir_count(server.tmpdir()));
  std::printf("   wall: all %d started at once to the last stream closed; per chat: to its done event, to its close\n",
              sessions);
  std::printf("   %-5s %9s %7s %14s %10s %14s %13s %13s %11s %8s %9s %14s\n", "round", "wall [ms]", "done",
              "max conn. [ms]", "conn>0.5s", "start p50 [ms]", "max done [ms]", "max close [ms]", "settle [ms]",
              "open fds", "fd change", "children/stage");
  long rss_after = -1;
  for (int round = 1; round <= rounds; ++round) {
    // Each thread writes only its own slot, so the outcomes need no lock.
    std::vector<ChatOutcome> outcomes(sessions);
    std::mutex mutex;
    std::condition_variable go;
    bool started = false;
    std::vector<std::thread> threads;
    // Every thread blocks on `go` until `started` is set, so all sessions connect at about the
    // same moment.
    for (int i = 0; i < sessions; ++i) {
      threads.emplace_back([&, i] {
        {
          std::unique_lock lock(mutex);
          go.wait(lock, [&] { return started; });
        }
        try {
          outcomes[i] = chat(server.port(), "hello " + std::to_string(i), std::chrono::seconds(60));
        } catch (const std::exception& error) {
          // A client-side exception is stored as last_type, so it is printed below as an ending
          // without done.
          outcomes[i].last_type = std::string("client failure: ") + error.what();
        }
      });
    }
    const auto start = Clock::now();
    {
      std::lock_guard lock(mutex);
      started = true;
    }
    go.notify_all();
    for (auto& thread : threads) thread.join();
    // From release to the last thread joining, which is after every stream has closed.
    const double wall = ms_since(start);
    int done = 0;
    // Outcomes that never reached a stage keep -1 and cannot raise these maxima above 0.
    double last_end = 0, last_close = 0, last_connect = 0;
    int slow_connects = 0;  // a connect that waited for a SYN retry: the listen backlog was full
    std::vector<double> first;
    for (const auto& outcome : outcomes) {
      if (outcome.last_type == "done") ++done;
      last_end = std::max(last_end, outcome.to_end_ms);
      last_close = std::max(last_close, outcome.to_close_ms);
      last_connect = std::max(last_connect, outcome.connect_ms);
      if (outcome.connect_ms > 500) ++slow_connects;
      if (outcome.to_session_start_ms >= 0) first.push_back(outcome.to_session_start_ms);
    }
    const auto settle_start = Clock::now();
    // Settling gets at most 2 s; a non-zero child or staging count in the row means something was
    // still there at the deadline.
    const Leftovers left = settle(server, fds_before, std::chrono::milliseconds(2000));
    const double settle_ms = ms_since(settle_start);
    // Overwritten each round, so section 4 shows the reading after the last round.
    rss_after = vm_rss_kib(server.pid());
    std::printf("   %-5d %9.1f %4d/%-2d %14.1f %10d %14.1f %13.1f %13.1f %11.1f %8d %+9d %11d/%d\n", round, wall, done,
                sessions, last_connect, slow_connects, percentile(first, 0.5), last_end, last_close, settle_ms,
                left.fds, left.fds - fds_before, left.children, left.staging);
    for (const auto& outcome : outcomes) {
      if (outcome.last_type != "done") std::printf("   ended without done: '%s'\n", outcome.last_type.c_str());
    }
  }
  std::printf("\n4. Resident memory of corvane serve (VmRSS)\n");
  std::printf("   after start-up and GET /health (%s): %ld KiB\n", health_ok ? "200" : "not 200", rss_idle);
  std::printf("   after the concurrent rounds:          %ld KiB\n", rss_after);
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  int first_runs = 30, relay_runs = 5, rounds = 2;
  // `--quick` is for checking the driver itself, not for figures.
  if (argc > 1 && std::string(argv[1]) == "--quick") first_runs = 5, relay_runs = 1, rounds = 1;
  // Any failure to start a server or connect ends with status 1; ServeProcess destructors stop the
  // servers during unwinding.
  try {
    std::printf("corvane serve benchmark (%s)\n", testsupport::corvane_exe());
    bench_first_event(first_runs);
    bench_relay(relay_runs);
    // Sixteen sessions per round on one server.
    bench_concurrent(16, rounds);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "server_bench: %s\n", error.what());
    return 1;
  }
  return 0;
}
