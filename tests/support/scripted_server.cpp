/*
 * Runs a loopback HTTP server on threads of the test process. An acceptor thread starts one
 * handler thread per connection. Each handler reads one request and logs it. Under the mutex it
 * copies any scripted reply for "METHOD path", any file (GET only) and any fault for the path
 * without its query. It then answers with the reply, else the file, else 404, and closes the
 * connection. Configuration, the log, the thread list and the open descriptors all sit behind
 * `mutex_`. `stopping_` with `stopped_` ends stalls and throttle waits on destruction.
 */
#include "tests/support/scripted_server.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>

#include "tests/support/net.hpp"

namespace testsupport {
namespace {

// `MSG_NOSIGNAL` turns a closed peer into a failed send instead of SIGPIPE; partial sends are
// resumed, and the first failure returns false.
bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Any status not listed gets the phrase "Status".
std::string reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 404:
      return "Not Found";
    case 416:
      return "Range Not Satisfiable";
    default:
      return "Status";
  }
}

// For `head(404, "text/plain", 9)` the result is "HTTP/1.1 404 Not Found", "Connection: close",
// "Content-Type: text/plain", "Content-Length: 9", each ending in CRLF, then a blank line; status
// 204 gets no Content-Length.
std::string head(int status, const std::string& type, std::int64_t length, const std::string& extra = "") {
  std::string text = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\nConnection: close\r\n";
  if (!type.empty()) text += "Content-Type: " + type + "\r\n";
  if (status != 204) text += "Content-Length: " + std::to_string(length) + "\r\n";
  return text + extra + "\r\n";
}

// Reads one request (head and a Content-Length body); false when the peer sent none.
bool read_request(int fd, LoggedRequest& request) {
  std::string data;
  char buffer[8192];
  std::size_t end = std::string::npos;
  // Reads until the blank line ending the head; it gives up when the peer closes or when more than
  // 1 MiB has built up without one.
  while ((end = data.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0 || data.size() > (1u << 20)) return false;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  std::size_t line_end = data.find("\r\n");
  const std::string line = data.substr(0, line_end);
  const auto first = line.find(' ');
  // The request line "GET /f.bin?x=1 HTTP/1.1" gives method "GET" and path "/f.bin?x=1"; the query
  // is stripped only when routing.
  const auto second = line.find(' ', first + 1);
  request.method = line.substr(0, first);
  request.path = line.substr(first + 1, second - first - 1);
  std::size_t at = line_end + 2;
  while (at < end) {
    const std::size_t next = data.find("\r\n", at);
    const std::string header = data.substr(at, next - at);
    const auto colon = header.find(':');
    // Lines without a colon are skipped, a repeated name keeps its last value, and leading spaces
    // of the value are removed.
    if (colon != std::string::npos) {
      std::string name = header.substr(0, colon);
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      std::string value = header.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      request.headers[name] = value;
    }
    at = next + 2;
  }
  // Bytes already read past the head start the body; reading then continues up to Content-Length,
  // and a peer that closes early still yields true with a shorter body.
  request.body = data.substr(end + 4);
  const auto length = request.headers.find("content-length");
  const std::size_t want = length == request.headers.end() ? 0 : std::stoul(length->second);
  while (request.body.size() < want) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    request.body.append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

ScriptedServer::ScriptedServer() {
  // The socket listens before the acceptor starts, so `port()` and `url()` are valid as soon as
  // the constructor returns.
  listen_fd_ = listen_on_loopback(64, port_);
  acceptor_ = std::thread([this] { accept_loop(); });
}

ScriptedServer::~ScriptedServer() {
  // The flag and notify wake handlers waiting in `wait_stopped`; shutting down the listening
  // socket makes `accept4` fail, and the acceptor then sees `stopping_`; the socket is closed only
  // after the join.
  stopping_ = true;
  stopped_.notify_all();
  ::shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  ::close(listen_fd_);
  std::vector<std::thread> threads;
  {
    const std::lock_guard lock(mutex_);
    // Shutting down live connections unblocks handlers in `recv` or `send`; the threads are
    // swapped out under the lock and joined outside it, because each handler takes the mutex as it
    // finishes.
    for (const int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    threads.swap(connections_);
  }
  for (auto& thread : threads) thread.join();
}

std::string ScriptedServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void ScriptedServer::add_file(const std::string& path, std::string content) {
  const std::lock_guard lock(mutex_);
  files_[path] = std::move(content);
}

void ScriptedServer::set_fault(const std::string& path, FileFault fault) {
  const std::lock_guard lock(mutex_);
  faults_[path] = fault;
}

void ScriptedServer::set_reply(const std::string& method, const std::string& path, ScriptedReply reply) {
  const std::lock_guard lock(mutex_);
  // Replies are keyed by method and path, so `set_reply("POST", "/v1/x", r)` is stored under "POST
  // /v1/x"; setting it again replaces it.
  replies_[method + " " + path] = std::move(reply);
}

std::vector<LoggedRequest> ScriptedServer::requests() const {
  const std::lock_guard lock(mutex_);
  return log_;
}

std::vector<LoggedRequest> ScriptedServer::requests_for(const std::string& path) const {
  std::vector<LoggedRequest> found;
  for (auto& request : requests()) {
    // "/f.bin?x=1" matches "/f.bin"; a path without '?' is kept whole, because `find` returns
    // npos.
    if (request.path.substr(0, request.path.find('?')) == path) found.push_back(std::move(request));
  }
  return found;
}

bool ScriptedServer::wait_stopped(int ms) {
  std::unique_lock lock(mutex_);
  // Acts as a sleep that ends early on shutdown: true once `stopping_` is set, false after `ms`
  // milliseconds otherwise.
  return stopped_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping_.load(); });
}

void ScriptedServer::accept_loop() {
  while (!stopping_) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) return;
      continue;
    }
    const std::lock_guard lock(mutex_);
    open_fds_.push_back(fd);
    // The descriptor is recorded before its thread starts, so the destructor can shut down a
    // connection whose handler is still blocked.
    connections_.emplace_back([this, fd] { serve(fd); });
  }
}

void ScriptedServer::serve(int fd) {
  LoggedRequest request;
  if (read_request(fd, request)) {
    std::optional<std::string> file;
    FileFault fault;
    std::optional<ScriptedReply> reply;
    {
      const std::lock_guard lock(mutex_);
      log_.push_back(request);
      const std::string path = request.path.substr(0, request.path.find('?'));
      // Everything is copied out under the lock, and the answer is sent without holding it; a
      // scripted reply wins over a file, and faults apply only to files.
      if (auto it = replies_.find(request.method + " " + path); it != replies_.end()) reply = it->second;
      if (auto it = files_.find(path); it != files_.end() && request.method == "GET") file = it->second;
      if (auto it = faults_.find(path); it != faults_.end()) fault = it->second;
    }
    if (reply) {
      if (reply->stall) {
        // A stalled reply keeps the connection open without writing until the server stops.
        while (!wait_stopped(50)) {
        }
      } else {
        // A 204 sends no body even when the reply has one.
        send_all(fd, head(reply->status, reply->content_type, static_cast<std::int64_t>(reply->body.size())) +
                         (reply->status == 204 ? "" : reply->body));
      }
    } else if (file) {
      serve_file(fd, request, *file, fault);
    } else {
      // 9 is the length of "not found".
      send_all(fd, head(404, "text/plain", 9) + "not found");
    }
  }
  ::shutdown(fd, SHUT_RDWR);
  // The descriptor leaves `open_fds_` before it is closed, so the destructor never shuts down a
  // number the kernel may already have given to another socket.
  const std::lock_guard lock(mutex_);
  open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
  ::close(fd);
}

void ScriptedServer::serve_file(int fd, const LoggedRequest& request, const std::string& content,
                                const FileFault& fault) {
  // A fault status is answered with an empty body, whatever Range was asked.
  if (fault.status != 0) {
    send_all(fd, head(fault.status, "text/plain", 0));
    return;
  }
  const auto size = static_cast<std::int64_t>(content.size());
  std::int64_t from = 0;
  int status = 200;
  std::string extra;
  const auto range = request.headers.find("range");
  if (range != request.headers.end() && !fault.ignore_range && range->second.starts_with("bytes=")) {
    from = std::stoll(range->second.substr(6));
    if (from >= size) {
      send_all(fd, head(416, "text/plain", 0, "Content-Range: bytes */" + std::to_string(size) + "\r\n"));
      return;
    }
    status = 206;
    extra = "Content-Range: bytes " + std::to_string(from) + "-" + std::to_string(size - 1) + "/" +
            std::to_string(size) + "\r\n";
  }
  if (!send_all(fd, head(status, "application/octet-stream", size - from, extra))) return;
  std::int64_t sent = 0;
  // A throttled file goes out in tenth-of-a-second slices.
  const std::int64_t block =
      fault.throttle_kib_per_s > 0 ? std::max<std::int64_t>(1, fault.throttle_kib_per_s * 1024 / 10) : 256 * 1024;
  while (from + sent < size) {
    std::int64_t n = std::min(block, size - from - sent);
    // `stall_after` and `drop_after` count bytes of this response, not file offsets; with `from`
    // 400 and `drop_after` 100 the file's bytes 400 to 499 go out, then `n` reaches 0 and `serve`
    // closes the connection.
    if (fault.stall_after >= 0) n = std::min(n, fault.stall_after - sent);
    if (fault.drop_after >= 0) n = std::min(n, fault.drop_after - sent);
    if (n <= 0) break;
    if (!send_all(fd, std::string_view(content).substr(static_cast<std::size_t>(from + sent), n))) return;
    sent += n;
    // A throttle wait that sees the server stopping ends the response at once.
    if (fault.throttle_kib_per_s > 0 && wait_stopped(100)) return;
  }
  // Reaching the stall limit holds the connection until shutdown; a limit beyond the remaining
  // bytes is never reached, so the response simply completes.
  if (fault.stall_after >= 0 && sent >= fault.stall_after) {
    while (!wait_stopped(50)) {
    }
  }
}

}  // namespace testsupport
