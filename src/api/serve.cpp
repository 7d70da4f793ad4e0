/*
 * Implements `corvane serve`. After parsing options, it runs either one server process or a parent
 * that forks --workers processes sharing one port through SO_REUSEPORT. Each server process builds
 * its session store, memory, API routes and HTTP server, then serves until SIGTERM or SIGINT
 * writes a byte to a self-pipe. A watcher thread blocked on that pipe stops active runs and the
 * HTTP server. The main thread then shuts down memory, the database and the local runtime, in that
 * order. In worker mode the parent waits on its own pipe, sends SIGTERM to each child and returns
 * a nonzero child exit status if there is one.
 */
#include "src/api/serve.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <functional>
#include <iostream>
#include <thread>

#include "common/env.hpp"
#include "src/api/api_app.hpp"
#include "src/api/http_server.hpp"
#include "src/build_profile.hpp"
#include "src/config.hpp"
#include "src/db/db_manager.hpp"
#include "src/logging.hpp"
#include "src/memory/mnemo_runtime.hpp"
#include "src/session.hpp"
#include "src/version.hpp"

namespace corvane::api {
namespace {

const common::Logger& log() {
  static const common::Logger logger = get_logger("api.server");
  return logger;
}

struct ServeOptions {
  std::string host = "127.0.0.1";
  int port = 8000;
  bool reload = false;
  int workers = 1;
};

// Returns -1 to mean "keep going", 0 after help and 2 on a parse error. CLI11 takes the first
// element it is given as the program name, so argv[0] and argv[1] are both skipped.
int parse_options(int argc, char** argv, ServeOptions& options) {
  CLI::App app{"Start the Corvane HTTP server.", "corvane serve"};
  app.add_option("--host", options.host, "Bind host (default: 127.0.0.1; use an explicit value for remote access)");
  app.add_option("--port", options.port, "Bind port (default: 8000)")->check(CLI::Range(0, 65535));
  app.add_flag("--reload", options.reload, "Reload on source changes (development only)");
  app.add_option("--workers", options.workers, "Number of server processes (default: 1)")->check(CLI::PositiveNumber);
  try {
    app.parse(argc - 1, argv + 1);
  } catch (const CLI::CallForHelp&) {
    std::cout << app.help();
    return 0;
  } catch (const CLI::ParseError& e) {
    std::cerr << app.help() << "corvane serve: error: " << e.what() << "\n";
    return 2;
  }
  return -1;
}

// Shut-down requests arrive as signals; the handler only writes a byte that a thread waits for.
int g_signal_pipe[2] = {-1, -1};

// Does only one pipe write, and restores errno so the interrupted code sees its own value.
void on_signal(int) {
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] ssize_t ignored = ::write(g_signal_pipe[1], &byte, 1);
  errno = saved;
}

void install_shutdown_signals() {
  // The pipe is created once per process; later calls only install the handlers again.
  if (g_signal_pipe[0] < 0 && ::pipe2(g_signal_pipe, O_CLOEXEC) != 0) {
    throw std::system_error(errno, std::generic_category(), "pipe");
  }
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
  // Writes to a client or a worker that went away must fail with EPIPE, not end the server.
  ::signal(SIGPIPE, SIG_IGN);
}

void wait_for_shutdown_signal() {
  char byte;
  // Blocks until one byte arrives, retrying reads broken by signals. End of file or any other read
  // error also returns.
  while (::read(g_signal_pipe[0], &byte, 1) < 0 && errno == EINTR) {
  }
}

std::string url_host(const std::string& host) {
  // IPv6 literals contain ':' and need brackets in a URL: "::1" becomes "[::1]".
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

void announce(const std::string& host, int port) {
  const std::string base = "http://" + url_host(host) + ":" + std::to_string(port);
  const std::string docs_host = host == "0.0.0.0" ? "localhost" : url_host(host);
  std::printf("Starting Corvane API on %s\n", base.c_str());
  std::printf("Interactive API docs: http://%s:%d/docs\n", docs_host.c_str(), port);
  std::fflush(stdout);
}

// Makes whole numbers look like Python floats: 1 becomes "1.0" while 0.7 stays "0.7". Text with
// 'e', 'n' or 'i' (exponents, nan, inf) is left as it is.
std::string python_float(double value) {
  std::string text = fmt::format("{}", value);
  if (text.find_first_of(".eni") == std::string::npos) text += ".0";
  return text;
}

// One server process: settings, store, routes, HTTP, until a shut-down signal.
int serve_process(const ServeOptions& options, bool share_port, bool print_start) {
  // Made private before any part of the server creates a folder inside it (and with it, it).
  corvane_home();
  const Config config = Config::from_env();
  const BuildProfile& profile = get_build_profile();
  log().info(
      "startup — version={} profile={} connectors={} model={} base_url={} max_tokens={} temperature={} "
      "memory=embedded",
      VERSION, profile.name, profile.connectors_enabled ? "True" : "False", config.model,
      config.base_url && !config.base_url->empty() ? *config.base_url : "(default)", config.max_tokens,
      python_float(config.temperature));

  StoreSettings store_settings;
  store_settings.worker_program = common::executable_path();
  store_settings.warm_worker = true;
  store_settings.model = config.model;
  store_settings.base_url = config.base_url;
  store_settings.temperature = config.temperature;
  store_settings.max_tokens = config.max_tokens;
  SessionStore store(store_settings, std::make_unique<memory::MnemoMemoryRuntime>());
  // Leftovers are recovered before memory starts and before any request can arrive.
  store.recover_leftovers();
  MemoryModelConfig memory_model;
  memory_model.model = config.model;
  memory_model.api_key = config.api_key;
  memory_model.base_url = config.base_url;
  memory_model.max_tokens = config.max_tokens;
  memory_model.temperature = config.temperature;
  memory_model.context_size = config.max_context_tokens;
  store.start_memory(memory_model);

  ApiAppSettings app_settings;
  app_settings.version = std::string(VERSION);
  app_settings.profile = profile;
  app_settings.chat.version = std::string(VERSION);
  ApiApp app(store, app_settings);

  HttpServerOptions http_options;
  http_options.host = options.host;
  http_options.port = options.port;
  http_options.cors = CorsPolicy::from_env();
  http_options.share_port = share_port;
  HttpServer http(app.routes(), http_options);
  int port = 0;
  try {
    // Binding happens before the announcement and the listen loop, so a taken address exits with
    // status 1 and no URL is printed.
    port = http.bind();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "corvane serve: %s\n", error.what());
    return 1;
  }
  if (print_start) announce(options.host, port);

  // What outlives single requests and must be closed last.
  std::vector<std::function<void()>> close_on_shutdown;
  close_on_shutdown.push_back([] { db::get_db_manager().dispose_all(); });
  close_on_shutdown.push_back([&app] { app.shutdown_local_runtime(); });

  // The watcher is what stops the server after a signal. A failure while stopping chat workers is
  // logged and does not prevent http.stop().
  std::thread watcher([&] {
    wait_for_shutdown_signal();
    log().info("shutting down — stopping chat workers");
    try {
      store.shutdown_active_runs();
    } catch (const std::exception& error) {
      log().error("stopping chat workers failed — error={}", error.what());
    }
    http.stop();
  });
  http.listen();
  if (!http.stopping()) on_signal(0);  // listening ended on its own: let the watcher finish too
  watcher.join();

  // Memory shuts down after serving has ended and before the database and local runtime close, in
  // the order close_on_shutdown lists them.
  store.shutdown_memory();
  for (const auto& close : close_on_shutdown) close();
  log().info("shutdown");
  if (!http.drained()) {
    // A connection thread still runs against objects about to be destroyed: leave at once.
    std::fflush(nullptr);
    ::_exit(0);
  }
  return 0;
}

// A free port for several processes to share: bound with SO_REUSEPORT, then released.
int pick_shared_port(const std::string& host) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = 0;
  address.sin_addr.s_addr = host == "0.0.0.0" ? htonl(INADDR_ANY) : htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  // The probe socket is closed before the port is returned; each worker then binds the port itself
  // with SO_REUSEPORT.
  return port;
}

// Several server processes on one port; each keeps its own sessions.
int serve_workers(ServeOptions options) {
  // A port of 0 is resolved once here, so all workers bind the same port instead of each picking
  // its own.
  if (options.port == 0) options.port = pick_shared_port(options.host);
  if (options.port <= 0) {
    std::fprintf(stderr, "corvane serve: could not find a free port\n");
    return 1;
  }
  install_shutdown_signals();
  std::vector<pid_t> children;
  const pid_t parent = ::getpid();
  for (int i = 0; i < options.workers; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != parent) ::_exit(0);
      // Each process needs its own wake-up pipe, or one signal could wake a sibling instead.
      ::close(g_signal_pipe[0]);
      ::close(g_signal_pipe[1]);
      g_signal_pipe[0] = g_signal_pipe[1] = -1;
      install_shutdown_signals();
      ::_exit(serve_process(options, true, false));
    }
    // A failed fork (pid < 0) is skipped, so fewer workers than requested may run.
    if (pid > 0) children.push_back(pid);
  }
  announce(options.host, options.port);
  wait_for_shutdown_signal();
  for (const pid_t child : children) ::kill(child, SIGTERM);
  int worst = 0;
  for (const pid_t child : children) {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // Only a normal nonzero exit changes the result, so the last such status in child order is
    // returned. A child ended by a signal leaves the result unchanged.
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0) worst = WEXITSTATUS(status);
  }
  return worst;
}

}  // namespace

int run_serve(int argc, char** argv) {
  ServeOptions options;
  // A negative status means the options parsed and serving should go on.
  if (const int status = parse_options(argc, argv, options); status >= 0) return status;
  if (options.reload) {
    std::fprintf(stderr,
                 "WARNING: --reload is meant for development only; a compiled build has no sources to reload, so "
                 "the server runs without it.\n");
  }
  try {
    load_dotenv_for_cwd();
    if (options.workers > 1) {
      std::fprintf(stderr,
                   "WARNING: --workers=%d starts %d server processes, each with its own in-memory session store. "
                   "Requests of one session may reach different processes and lose context; use --workers 1 or an "
                   "external session backend.\n",
                   options.workers, options.workers);
      return serve_workers(options);
    }
    // In worker mode, serve_workers installs the signal handlers itself; the single process
    // installs them here, before serving.
    install_shutdown_signals();
    return serve_process(options, false, true);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
}

}  // namespace corvane::api
