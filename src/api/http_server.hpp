#pragma once
// The HTTP server under the API: mounts the route table on cpp-httplib, applies the admission rules
// (Host, Origin, CORS, body size, JSON bodies, local-only routes) and drives event streams.
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "src/api/api_routes.hpp"
#include "src/api/http_rules.hpp"

namespace corvane::api {

struct HttpServerOptions {
  std::string host = "127.0.0.1";
  int port = 8000;  // 0 picks a free port
  CorsPolicy cors = CorsPolicy::from_list(std::nullopt);
  std::size_t max_body_bytes = 16u << 20;  // counted as bodies are read, whatever their framing
  // Open connections beyond this are answered 503 and closed at once: each holds a thread.
  std::size_t max_connections = 512;
  bool share_port = false;  // SO_REUSEPORT, for several server processes on one port
  // How long stop() lets open connections finish before giving up on them.
  std::chrono::milliseconds drain_grace{1000};
};

class HttpServer {
 public:
  HttpServer(std::vector<ApiRoute> routes, HttpServerOptions options);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds the socket and returns the port; throws std::runtime_error when the address is taken.
  int bind();
  // Serves until stop(); returns once open connections finished or the drain grace ran out.
  // Never throws: a failure of the listening loop is logged and ends it.
  void listen();
  // Safe from any thread: event streams see stopping() at once; then the socket stops accepting.
  void stop();
  bool stopping() const;
  // False when stop() gave up on connections that were still open.
  bool drained() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::api
