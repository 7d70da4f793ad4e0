#include "src/api/http_server.hpp"

#include <httplib.h>

#include <atomic>
#include <condition_variable>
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

// Live connections, shared with the threads that serve them: httplib deletes its task queue when
// it stops listening, but a thread that outlived the drain grace still counts down here.
struct ConnectionCount {
  std::mutex mutex;
  std::condition_variable idle;
  std::size_t active = 0;
};

// One thread per connection, so a long event stream never holds a slot that /health or an abort
// request is waiting for (the default pool has a fixed number of threads).
class ThreadPerConnection final : public httplib::TaskQueue {
 public:
  ThreadPerConnection(std::shared_ptr<ConnectionCount> count, std::chrono::milliseconds grace,
                      std::shared_ptr<std::atomic<bool>> drained)
      : count_(std::move(count)), grace_(grace), drained_(std::move(drained)) {}

  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard lock(count_->mutex);
      ++count_->active;
    }
    std::thread([count = count_, fn = std::move(fn)] {
      fn();
      std::lock_guard lock(count->mutex);
      --count->active;
      count->idle.notify_all();
    }).detach();
  }

  void shutdown() override {
    std::unique_lock lock(count_->mutex);
    *drained_ = count_->idle.wait_for(lock, grace_, [&] { return count_->active == 0; });
  }

 private:
  std::shared_ptr<ConnectionCount> count_;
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

// The library listens with a backlog of 5, so a burst of clients (a front end opening several
// streams at once) sees refused SYNs and a one-second retry. Listening again on the bound socket
// raises the backlog; the subclass exists only to reach that socket.
class Server final : public httplib::Server {
 public:
  void widen_backlog() {
    const socket_t sock = svr_sock_;
    if (sock != INVALID_SOCKET) ::listen(sock, SOMAXCONN);
  }
};

}  // namespace

struct HttpServer::Impl {
  std::vector<ApiRoute> routes;
  HttpServerOptions options;
  Server server;
  std::atomic<bool> stopping{false};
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
        throw HttpError(403, "Connector control-plane routes are available only from localhost.");
      }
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

  httplib::Server::HandlerResponse admit(const httplib::Request& req, httplib::Response& res) {
    const std::string host = req.get_header_value("Host");
    // A loopback server answers only to loopback names, so a page that rebinds its own DNS name to
    // 127.0.0.1 cannot drive it.
    if (loopback_bound && req.has_header("Host") && !is_loopback_host_header(host)) {
      set_json(res, 403, {{"detail", "Host not allowed."}});
      res.set_header("Connection", "close");
      return httplib::Server::HandlerResponse::Handled;
    }
    const std::string origin = req.get_header_value("Origin");
    const bool has_origin = req.has_header("Origin");
    const bool allowed = has_origin && options.cors.allows(origin);
    if (has_origin && !allowed && !is_own_origin(origin, host)) {
      set_json(res, 403, {{"detail", "Origin not allowed."}});
      res.set_header("Connection", "close");
      return httplib::Server::HandlerResponse::Handled;
    }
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

HttpServer::HttpServer(std::vector<ApiRoute> routes, HttpServerOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->routes = std::move(routes);
  impl_->options = std::move(options);
  impl_->loopback_bound = impl_->options.host == "localhost" || is_loopback_address(impl_->options.host);
  auto& server = impl_->server;
  server.new_task_queue = [impl = impl_.get()] {
    return new ThreadPerConnection(impl->connections, impl->options.drain_grace, impl->drained);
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
  impl_->server.listen_after_bind();
}

void HttpServer::stop() {
  impl_->stopping = true;
  impl_->server.stop();
}

bool HttpServer::stopping() const {
  return impl_->stopping;
}

bool HttpServer::drained() const {
  return *impl_->drained;
}

}  // namespace corvane::api
