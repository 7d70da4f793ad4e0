/*
 * Supports the end-to-end tests with several tools. HttpFixture answers registered routes on a
 * loopback port from a background thread, with routes shared between that thread and the test
 * under one mutex. run_program spawns an executable with files as standard input, output and
 * error, and waits up to a 60-second limit. OwnedProcess spawns a child and kills it on
 * destruction. Small helpers poll conditions, probe ports, kill leftover processes and raise the
 * kernel's PID counter.
 */
#include "tests/dockhand/support/fixtures.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace docktest {

namespace fs = std::filesystem;

namespace {

// The same limit bounds run_program's wait and eventually's polling.
constexpr auto kSafetyLimit = std::chrono::seconds(60);

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A route's canned answer.
struct Route {
  std::string body;
  int status = 200;
  bool chunked = false;
  // Number of requests served for this route since it was last registered.
  int hits = 0;
};

}  // namespace

struct HttpFixture::Impl {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  mutable std::mutex mutex;  // guards routes
  std::map<std::string, Route> routes;
};

HttpFixture::HttpFixture() : impl_(new Impl) {
  // Lookup uses the exact request path. Unregistered paths get 404, and the lock covers both
  // reading the route and counting the hit.
  impl_->server.Get(R"(/.*)", [this](const httplib::Request& request, httplib::Response& response) {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->routes.find(request.path);
    if (it == impl_->routes.end()) {
      response.status = 404;
      return;
    }
    ++it->second.hits;
    response.status = it->second.status;
    if (!it->second.chunked) {
      response.set_content(it->second.body, "application/octet-stream");
      return;
    }
    // The chunked provider runs after the handler returns, so it gets its own copy of the body. It
    // sends everything from offset onward in one write and then ends the stream.
    auto body = std::make_shared<std::string>(it->second.body);
    response.set_chunked_content_provider("application/octet-stream", [body](size_t offset, httplib::DataSink& sink) {
      if (offset < body->size()) sink.write(body->data() + offset, body->size() - offset);
      sink.done();
      return true;
    });
  });
  // Binding before the thread starts makes the port, and so url(), valid right after construction.
  impl_->port = impl_->server.bind_to_any_port("127.0.0.1");
  if (impl_->port <= 0) throw std::runtime_error("cannot bind the test HTTP server");
  // listen_after_bind blocks in the thread; the constructor waits until the server reports running
  // so early requests are not refused.
  impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
  while (!impl_->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

HttpFixture::~HttpFixture() {
  // listen only returns after stop, so stop must come before join.
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

void HttpFixture::serve(const std::string& path, std::string body, int status, bool chunked) {
  std::lock_guard lock(impl_->mutex);
  // Registering a path again replaces its answer and resets its hit count to 0.
  impl_->routes[path] = Route{std::move(body), status, chunked, 0};
}

std::string HttpFixture::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + path;
}

int HttpFixture::hits(const std::string& path) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->routes.find(path);
  return it == impl_->routes.end() ? 0 : it->second.hits;
}

RunResult run_program(const fs::path& exe, const std::vector<std::string>& args, const fs::path& cwd,
                      const EnvOverlay& env, const std::string& input) {
  // Each run gets a fresh directory holding the in, out and err files, removed at the end.
  char templ[] = "/tmp/dockhand-run-XXXXXX";
  if (!::mkdtemp(templ)) throw std::runtime_error("mkdtemp");
  fs::path io = templ;
  { std::ofstream(io / "in") << input; }

  // An inherited entry is dropped when it starts with an overlay name plus "=", and the overlay
  // values are appended. For overlay HOME, "HOME=..." is dropped but "HOMEDIR=..." is kept.
  std::vector<std::string> env_storage;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    bool replaced = false;
    for (const auto& [name, value] : env) replaced |= entry.rfind(name + "=", 0) == 0;
    if (!replaced) env_storage.push_back(entry);
  }
  for (const auto& [name, value] : env) env_storage.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& entry : env_storage) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_storage{exe.string()};
  argv_storage.insert(argv_storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& arg : argv_storage) argv.push_back(arg.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Descriptors 0 to 2 go to the files and all others are closed in the child, so it inherits no
  // other open descriptor.
  posix_spawn_file_actions_addopen(&actions, 0, (io / "in").c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, (io / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, (io / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  pid_t pid = 0;
  // posix_spawn returns the error number instead of setting errno, hence strerror(rc).
  int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error(std::string("spawn: ") + std::strerror(rc));

  RunResult result;
  auto deadline = std::chrono::steady_clock::now() + kSafetyLimit;
  int status = 0;
  // Polls every 5 ms; past the deadline the child is killed, reaped and a note is put into err.
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      result.err = "run_program: the executable did not finish and was killed\n";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // status stays -1 when the child ended by a signal.
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  result.out = slurp(io / "out");
  result.err += slurp(io / "err");
  std::error_code ec;
  fs::remove_all(io, ec);
  return result;
}


bool port_open(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

bool eventually(const std::function<bool()>& condition) {
  auto deadline = std::chrono::steady_clock::now() + kSafetyLimit;
  // The condition is checked before any sleep, so one that already holds returns at once.
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

OwnedProcess::OwnedProcess(const fs::path& exe, const std::vector<std::string>& args, const fs::path& cwd) {
  std::vector<std::string> storage{exe.string()};
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& arg : storage) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input and output go to /dev/null; standard error is inherited and the environment
  // passed on unchanged.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  int rc = posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error(std::string("spawn: ") + std::strerror(rc));
}

OwnedProcess::~OwnedProcess() {
  // pid_ is set only by a successful spawn, since the constructor throws otherwise.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

bool OwnedProcess::alive() {
  int status = 0;
  // waitpid with WNOHANG returns 0 while the child runs; once it has exited this call reaps it.
  return ::waitpid(pid_, &status, WNOHANG) == 0;
}

void kill_leftover(pid_t pid) {
  // 0, 1 and negative values are ignored; a group leader's whole group is killed through the
  // negative pid, then the pid itself.
  if (pid <= 1) return;
  if (::getpgid(pid) == pid) ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
}

void move_pid_counter_past_system_range() {
  long last = 0;
  std::ifstream("/proc/sys/kernel/ns_last_pid") >> last;
  // Counter values from 1 to 1999 are raised to 2000; when the file cannot be read or written the
  // streams just fail and nothing changes.
  if (last > 0 && last < 2000) std::ofstream("/proc/sys/kernel/ns_last_pid") << 2000;
}

}  // namespace docktest
