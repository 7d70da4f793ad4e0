#include "src/api/http_server.hpp"

#include <httplib.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/json_util.hpp"
#include "common/strings.hpp"
#include "src/logging.hpp"

namespace corvane::api {
namespace {

using nlohmann::ordered_json;

const common::Logger& log() {
  static const common::Logger logger = get_logger("api.http");
  return logger;
}

constexpr const char* ALLOWED_METHODS = "DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT";

// Room for the request line, the headers and chunk framing on top of the body limit.
constexpr std::size_t HEAD_ALLOWANCE = 64u << 10;

// A connection's socket with a byte budget per request. httplib applies its payload limit only to
// bodies with a Content-Length, so a chunked body (or an endless header) would be read whole: here
// every byte read counts, whatever the framing, and reading stops once the budget is spent.
class BudgetedSocketStream final : public httplib::Stream {
 public:
  BudgetedSocketStream(socket_t sock, time_t read_timeout_sec, time_t write_timeout_sec)
      : sock_(sock),
        read_timeout_ms_(static_cast<int>(read_timeout_sec * 1000)),
        write_timeout_ms_(static_cast<int>(write_timeout_sec * 1000)) {}

  void begin_request(std::size_t budget) { budget_ = budget; }
  bool over_budget() const { return over_budget_; }
  // The connection ends after the current answer (its request was refused before its body was read).
  void close_after_answer() { close_after_answer_ = true; }
  bool closing() const { return over_budget_ || close_after_answer_; }

  // Waits up to `timeout` for the next request, giving up early once `stopping` turns true.
  template <typename Stopping>
  bool wait_for_request(std::chrono::seconds timeout, Stopping stopping) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (begin_ == end_) {
      if (stopping() || std::chrono::steady_clock::now() >= deadline) return false;
      const int ready = poll_for(POLLIN, 100);
      if (ready < 0) return false;
      if (ready > 0) return true;
    }
    return true;
  }

  bool is_readable() const override { return begin_ < end_ || poll_for(POLLIN, read_timeout_ms_) > 0; }

  bool is_writable() const override {
    if (poll_for(POLLOUT, write_timeout_ms_) <= 0) return false;
    // A peer that closed its end reads as end of file.
    char byte;
    const ssize_t n = ::recv(sock_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
  }

  ssize_t read(char* ptr, size_t size) override {
    if (over_budget_) return -1;
    if (begin_ == end_) {
      if (poll_for(POLLIN, read_timeout_ms_) <= 0) return -1;
      ssize_t n;
      do {
        n = ::recv(sock_, buffer_, sizeof buffer_, 0);
      } while (n < 0 && errno == EINTR);
      if (n <= 0) return n;
      begin_ = 0;
      end_ = static_cast<std::size_t>(n);
    }
    const std::size_t take = std::min(size, end_ - begin_);
    if (take > budget_) {
      over_budget_ = true;
      return -1;
    }
    budget_ -= take;
    std::memcpy(ptr, buffer_ + begin_, take);
    begin_ += take;
    return static_cast<ssize_t>(take);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    ssize_t n;
    do {
      n = ::send(sock_, ptr, size, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { address(::getpeername, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address(::getsockname, ip, port); }
  socket_t socket() const override { return sock_; }

 private:
  int poll_for(short events, int timeout_ms) const {
    pollfd watch{sock_, events, 0};
    int ready;
    do {
      ready = ::poll(&watch, 1, timeout_ms);
    } while (ready < 0 && errno == EINTR);
    return ready;
  }

  void address(int (*query)(int, sockaddr*, socklen_t*), std::string& ip, int& port) const {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    if (query(sock_, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return;
    char host[NI_MAXHOST];
    char service[NI_MAXSERV];
    if (::getnameinfo(reinterpret_cast<sockaddr*>(&storage), length, host, sizeof host, service, sizeof service,
                      NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
      return;
    }
    ip = host;
    port = std::atoi(service);
  }

  socket_t sock_;
  int read_timeout_ms_;
  int write_timeout_ms_;
  std::size_t budget_ = 0;
  bool over_budget_ = false;
  bool close_after_answer_ = false;
  char buffer_[4096];
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// The connection this thread serves, for the handlers httplib calls on it; null elsewhere.
thread_local BudgetedSocketStream* t_connection = nullptr;
// Set while a connection that gets no thread of its own is turned away on the listening thread.
thread_local bool t_turn_away = false;

void turn_away(socket_t sock) {
  static const std::string body = R"({"detail":"Too many open connections."})";
  static const std::string reply =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  [[maybe_unused]] const ssize_t ignored = ::send(sock, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::shutdown(sock, SHUT_WR);
  ::close(sock);
}

// Live connections, shared with the threads that serve them: httplib deletes its task queue when
// it stops listening, but a thread that outlived the drain grace still counts down here.
struct ConnectionCount {
  std::mutex mutex;
  std::condition_variable idle;
  std::size_t active = 0;

  bool wait_idle(std::chrono::milliseconds grace) {
    std::unique_lock lock(mutex);
    return idle.wait_for(lock, grace, [&] { return active == 0; });
  }
  void leave() {
    std::lock_guard lock(mutex);
    --active;
    idle.notify_all();
  }
};

// No exception may leave a connection's thread (or the listening one): it would end the server.
void run_guarded(const std::function<void()>& task) {
  try {
    task();
  } catch (const std::exception& error) {
    log().error("connection failed — error={}", error.what());
  } catch (...) {
    log().error("connection failed — error=unknown");
  }
}

// One thread per connection, so a long event stream never holds a slot that /health or an abort
// request is waiting for (the default pool has a fixed number of threads). Connections beyond the
// cap, or for which no thread can be started, are turned away at once on the listening thread.
class ThreadPerConnection final : public httplib::TaskQueue {
 public:
  ThreadPerConnection(std::shared_ptr<ConnectionCount> count, std::size_t max_connections,
                      std::chrono::milliseconds grace, std::shared_ptr<std::atomic<bool>> drained)
      : count_(std::move(count)), max_(max_connections), grace_(grace), drained_(std::move(drained)) {}

  void enqueue(std::function<void()> fn) override {
    // Shared, so a thread that fails to start has not taken the connection with it.
    auto task = std::make_shared<std::function<void()>>(std::move(fn));
    bool admitted = false;
    {
      std::lock_guard lock(count_->mutex);
      if (count_->active < max_) {
        ++count_->active;
        admitted = true;
      }
    }
    if (admitted) {
      try {
        std::thread([count = count_, task] {
          run_guarded(*task);
          count->leave();
        }).detach();
        return;
      } catch (const std::exception& error) {
        count_->leave();
        log().error("connection thread not started — error={}", error.what());
      }
    } else {
      log().warning("connection turned away — open connections reached the limit of {}", max_);
    }
    t_turn_away = true;
    run_guarded(*task);
    t_turn_away = false;
  }

  void shutdown() override { *drained_ = count_->wait_idle(grace_); }

 private:
  std::shared_ptr<ConnectionCount> count_;
  std::size_t max_;
  std::chrono::milliseconds grace_;
  std::shared_ptr<std::atomic<bool>> drained_;
};

// "/sessions/{session_id}/abort" -> "/sessions/([^/]+)/abort" and the parameter names in order.
std::pair<std::string, std::vector<std::string>> route_pattern(const std::string& path) {
  std::string pattern;
  std::vector<std::string> names;
  for (std::size_t at = 0; at < path.size();) {
    if (path[at] == '{') {
      const std::size_t close = path.find('}', at);
      names.push_back(path.substr(at + 1, close - at - 1));
      pattern += "([^/]+)";
      at = close + 1;
    } else {
      const char c = path[at++];
      if (std::string_view(".+*?()[]^$|\\").find(c) != std::string_view::npos) pattern += '\\';
      pattern += c;
    }
  }
  return {pattern, names};
}

using PathParams = std::map<std::string, std::string>;

// The parameters of `path` when it fits the route template "/sessions/{session_id}/abort".
std::optional<PathParams> match_template(std::string_view templ, std::string_view path) {
  PathParams params;
  while (!templ.empty() || !path.empty()) {
    if (!templ.starts_with('/') || !path.starts_with('/')) return std::nullopt;
    templ.remove_prefix(1);
    path.remove_prefix(1);
    const std::string_view part = templ.substr(0, templ.find('/'));
    const std::string_view segment = path.substr(0, path.find('/'));
    if (part.starts_with('{')) {
      if (segment.empty()) return std::nullopt;
      params[std::string(part.substr(1, part.size() - 2))] = segment;
    } else if (part != segment) {
      return std::nullopt;
    }
    templ.remove_prefix(part.size());
    path.remove_prefix(segment.size());
  }
  return params;
}

bool is_json_content_type(const std::string& value) {
  const std::string type = common::to_lower_ascii(common::trim(value.substr(0, value.find(';'))));
  return type == "application/json" || (type.starts_with("application/") && type.ends_with("+json"));
}

void set_json(httplib::Response& res, int status, const ordered_json& value) {
  res.status = status;
  res.set_content(common::dump_json(value), "application/json");
}

class StreamSink final : public EventSink {
 public:
  StreamSink(httplib::DataSink& sink, const std::atomic<bool>& stopping) : sink_(sink), stopping_(stopping) {}

  bool send(const ordered_json& event) override { return write("data: " + common::dump_json(event) + "\n\n"); }
  bool send_named(const std::string& name, const ordered_json& event) override {
    return write("event: " + name + "\ndata: " + common::dump_json(event) + "\n\n");
  }
  bool keep_alive() override { return write(": keep-alive\n\n"); }
  bool stopping() const override { return stopping_; }

 private:
  bool write(const std::string& frame) {
    if (gone_) return false;
    // A peer that closed its end still accepts the first write; the failure shows on a later one.
    gone_ = !sink_.write(frame.data(), frame.size()) || !sink_.is_writable();
    return !gone_;
  }

  httplib::DataSink& sink_;
  const std::atomic<bool>& stopping_;
  bool gone_ = false;
};

class Server final : public httplib::Server {
 public:
  explicit Server(std::size_t request_budget) : request_budget_(request_budget) {}

  // The library listens with a backlog of 5, so a burst of clients (a front end opening several
  // streams at once) sees refused SYNs and a one-second retry. Listening again on the bound socket
  // raises the backlog.
  void widen_backlog() {
    const socket_t sock = svr_sock_;
    if (sock != INVALID_SOCKET) ::listen(sock, SOMAXCONN);
  }

 private:
  // The library's own keep-alive loop, over a stream that counts what each request reads.
  bool process_and_close_socket(socket_t sock) override {
    if (t_turn_away) {
      turn_away(sock);
      return false;
    }
    BudgetedSocketStream stream(sock, read_timeout_sec_, write_timeout_sec_);
    t_connection = &stream;
    const auto stopping = [this] { return svr_sock_ == INVALID_SOCKET; };
    bool ok = true;
    for (std::size_t left = keep_alive_max_count_; left > 0; --left) {
      if (!stream.wait_for_request(std::chrono::seconds(keep_alive_timeout_sec_), stopping)) break;
      stream.begin_request(request_budget_);
      bool connection_closed = false;
      ok = process_request(stream, left == 1 || stopping(), connection_closed, {});
      if (!ok || connection_closed || stream.closing()) break;
    }
    t_connection = nullptr;
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ok;
  }

  std::size_t request_budget_;
};

// Ends the connection after this answer, when a request was refused before its body was read.
void close_after_answer() {
  if (t_connection) t_connection->close_after_answer();
}

}  // namespace

struct HttpServer::Impl {
  explicit Impl(HttpServerOptions opts) : options(std::move(opts)), server(options.max_body_bytes + HEAD_ALLOWANCE) {}

  std::vector<ApiRoute> routes;
  HttpServerOptions options;
  Server server;
  std::atomic<bool> stopping{false};
  // Who came first, listen() or stop(): a stop before the listening loop runs is otherwise lost
  // (the library ignores a stop while it is not running) and the loop would never end.
  enum ListenState { NOT_YET, LISTENING, CALLED_OFF };
  std::atomic<int> listen_state{NOT_YET};
  std::atomic<bool> listen_returned{false};
  std::shared_ptr<ConnectionCount> connections = std::make_shared<ConnectionCount>();
  std::shared_ptr<std::atomic<bool>> drained = std::make_shared<std::atomic<bool>>(true);
  bool loopback_bound = false;

  void apply(const ApiResponse& response, httplib::Response& res) {
    res.status = response.status;
    if (!response.stream) {
      if (!response.content_type.empty()) res.set_content(response.body, response.content_type.c_str());
      return;
    }
    res.set_header("Cache-Control", "no-cache");
    res.set_header("X-Accel-Buffering", "no");
    auto stream = response.stream;
    res.set_chunked_content_provider("text/event-stream", [this, stream](std::size_t, httplib::DataSink& sink) {
      StreamSink adapter(sink, stopping);
      try {
        stream(adapter);
      } catch (const std::exception& error) {
        log().error("event stream failed — error={}", error.what());
      } catch (...) {
        log().error("event stream failed — error=unknown");
      }
      sink.done();
      return true;
    });
  }

  // A POST or PUT without Content-Length would make httplib read until the peer closes (`curl -X POST`
  // sends such requests): answer those here, before the body is read, as requests with no body.
  bool dispatch_bodiless(const httplib::Request& req, httplib::Response& res) {
    if (req.method != "POST" && req.method != "PUT") return false;
    if (req.has_header("Content-Length") || req.has_header("Transfer-Encoding")) return false;
    for (const auto& route : routes) {
      if (route.method != req.method) continue;
      if (auto params = match_template(route.path, req.path)) {
        dispatch(route, std::move(*params), req, res);
        return true;
      }
    }
    set_json(res, 404, {{"detail", "Not Found"}});
    return true;
  }

  void dispatch(const ApiRoute& route, PathParams params, const httplib::Request& req, httplib::Response& res) {
    ApiResponse response;
    try {
      if (route.guard == RouteGuard::local_only && !is_loopback_address(req.remote_addr)) {
        throw HttpError(403, route.path.rfind("/databases/", 0) == 0
                                 ? "Database routes are available only from localhost."
                             : route.path.rfind("/local-runtime/", 0) == 0
                                 ? "Local runtime routes are available only from localhost."
                                 : "Connector control-plane routes are available only from localhost.");
      }
      if (req.body.size() > options.max_body_bytes) throw HttpError(413, "Request body too large.");
      if (route.json_body && !is_json_content_type(req.get_header_value("Content-Type"))) {
        throw HttpError(415, "Content-Type must be application/json.");
      }
      ApiRequest request;
      request.method = req.method;
      request.path = req.path;
      request.path_params = std::move(params);
      for (const auto& [name, value] : req.params) request.query.emplace(name, value);
      for (const auto& [name, value] : req.headers) request.headers.emplace(common::to_lower_ascii(name), value);
      request.body = req.body;
      request.remote_addr = req.remote_addr;
      response = route.handler(request);
    } catch (...) {
      response = error_response(std::current_exception());
    }
    apply(response, res);
  }

  // Answers before the body was read, so the connection cannot carry another request.
  static httplib::Server::HandlerResponse refuse(httplib::Response& res, int status, const char* detail) {
    set_json(res, status, {{"detail", detail}});
    res.set_header("Connection", "close");
    close_after_answer();
    return httplib::Server::HandlerResponse::Handled;
  }

  httplib::Server::HandlerResponse admit(const httplib::Request& req, httplib::Response& res) {
    const std::string host = req.get_header_value("Host");
    // A loopback server answers only to loopback names, so a page that rebinds its own DNS name to
    // 127.0.0.1 cannot drive it.
    if (loopback_bound && req.has_header("Host") && !is_loopback_host_header(host)) {
      return refuse(res, 403, "Host not allowed.");
    }
    const std::string origin = req.get_header_value("Origin");
    const bool has_origin = req.has_header("Origin");
    const bool allowed = has_origin && options.cors.allows(origin);
    if (has_origin && !allowed && !is_own_origin(origin, host)) return refuse(res, 403, "Origin not allowed.");
    // A compressed body would be inflated past any limit before a route saw it; no client of ours sends one.
    const std::string encoding = common::to_lower_ascii(common::trim(req.get_header_value("Content-Encoding")));
    if (!encoding.empty() && encoding != "identity") return refuse(res, 415, "Content-Encoding is not supported.");
    if (allowed) {
      res.set_header("Access-Control-Allow-Origin", origin);
      res.set_header("Vary", "Origin");
    }
    if (req.method == "OPTIONS" && has_origin && req.has_header("Access-Control-Request-Method")) {
      res.status = 200;
      res.set_header("Access-Control-Allow-Methods", ALLOWED_METHODS);
      const std::string wanted = req.get_header_value("Access-Control-Request-Headers");
      if (!wanted.empty()) res.set_header("Access-Control-Allow-Headers", wanted);
      res.set_header("Access-Control-Max-Age", "600");
      res.set_content("OK", "text/plain");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (dispatch_bodiless(req, res)) return httplib::Server::HandlerResponse::Handled;
    return httplib::Server::HandlerResponse::Unhandled;
  }

  void mount() {
    for (const auto& route : routes) {
      auto [pattern, names] = route_pattern(route.path);
      httplib::Server::Handler handler = [this, &route, names = names](const httplib::Request& req,
                                                                       httplib::Response& res) {
        PathParams params;
        for (std::size_t i = 0; i < names.size() && i + 1 < req.matches.size(); ++i) {
          params[names[i]] = req.matches[i + 1].str();
        }
        dispatch(route, std::move(params), req, res);
      };
      if (route.method == "GET") {
        server.Get(pattern, handler);
      } else if (route.method == "POST") {
        server.Post(pattern, handler);
      } else if (route.method == "PUT") {
        server.Put(pattern, handler);
      } else if (route.method == "DELETE") {
        server.Delete(pattern, handler);
      } else {
        throw std::logic_error("unsupported method " + route.method);
      }
    }
  }
};

HttpServer::HttpServer(std::vector<ApiRoute> routes, HttpServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {
  impl_->routes = std::move(routes);
  impl_->loopback_bound = impl_->options.host == "localhost" || is_loopback_address(impl_->options.host);
  auto& server = impl_->server;
  server.new_task_queue = [impl = impl_.get()] {
    return new ThreadPerConnection(impl->connections, impl->options.max_connections, impl->options.drain_grace,
                                   impl->drained);
  };
  // Idle keep-alive connections hold a thread each and delay shut-down: keep them short.
  server.set_keep_alive_timeout(1);
  server.set_socket_options([share = impl_->options.share_port](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (share) ::setsockopt(sock, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
  });
  server.set_read_timeout(30);
  server.set_payload_max_length(impl_->options.max_body_bytes);
  server.set_pre_routing_handler(
      [impl = impl_.get()](const httplib::Request& req, httplib::Response& res) { return impl->admit(req, res); });
  server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (t_connection && t_connection->over_budget()) {
      set_json(res, 413, {{"detail", "Request body too large."}});
      return;
    }
    if (!res.body.empty()) return;
    const char* detail = res.status == 404   ? "Not Found"
                         : res.status == 413 ? "Request body too large."
                         : res.status == 400 ? "Bad Request"
                                             : "Request failed.";
    set_json(res, res.status, {{"detail", detail}});
  });
  server.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr failure) {
    const ApiResponse response = error_response(failure);
    res.status = response.status;
    res.set_content(response.body, "application/json");
  });
  server.set_logger([](const httplib::Request& req, const httplib::Response& res) {
    log().info("{}:{} - \"{} {} {}\" {}", req.remote_addr, req.remote_port, req.method, req.path, req.version,
               res.status);
  });
  impl_->mount();
}

HttpServer::~HttpServer() {
  stop();
}

int HttpServer::bind() {
  auto& server = impl_->server;
  const auto& options = impl_->options;
  if (options.port == 0) {
    const int port = server.bind_to_any_port(options.host);
    if (port <= 0) throw std::runtime_error("could not bind " + options.host + " to a free port");
    server.widen_backlog();
    return port;
  }
  if (!server.bind_to_port(options.host, options.port)) {
    throw std::runtime_error("could not bind " + options.host + ":" + std::to_string(options.port) +
                             " (address in use or not available)");
  }
  server.widen_backlog();
  return options.port;
}

void HttpServer::listen() {
  int expected = Impl::NOT_YET;
  if (!impl_->listen_state.compare_exchange_strong(expected, Impl::LISTENING)) return;  // stopped already
  struct Returned {
    std::atomic<bool>& flag;
    ~Returned() { flag = true; }
  } returned{impl_->listen_returned};
  try {
    impl_->server.listen_after_bind();
  } catch (const std::exception& error) {
    log().error("listening failed — error={}", error.what());
    *impl_->drained = impl_->connections->wait_idle(impl_->options.drain_grace);
  } catch (...) {
    log().error("listening failed — error=unknown");
    *impl_->drained = impl_->connections->wait_idle(impl_->options.drain_grace);
  }
}

void HttpServer::stop() {
  impl_->stopping = true;
  int state = Impl::NOT_YET;
  if (impl_->listen_state.compare_exchange_strong(state, Impl::CALLED_OFF) || state == Impl::CALLED_OFF) {
    return;  // listen() will not run
  }
  // listen() has begun: the library takes a stop only once its loop runs, which is at once.
  while (!impl_->server.is_running() && !impl_->listen_returned) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  impl_->server.stop();
}

bool HttpServer::stopping() const {
  return impl_->stopping;
}

bool HttpServer::drained() const {
  return *impl_->drained;
}

}  // namespace corvane::api
