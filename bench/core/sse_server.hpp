#pragma once
// A loopback server for the client benchmarks: reads each request whole (headers and body) and
// answers with a pre-rendered event stream, one write per event, from memory, so that the server
// is never the slower side. One thread per connection.
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/net.hpp"

namespace benchsupport {

namespace detail {

inline bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Reads one request; answers 100 Continue when curl waits for it before a large body.
inline void serve_connection(int fd, const std::vector<std::string>& events, std::chrono::microseconds pause) {
  // Short sleeps need a small timer slack, or each one lasts the default 50 µs.
  if (pause.count() > 0) prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  std::string request;
  char buffer[65536];
  std::size_t header_end = std::string::npos;
  std::size_t needed = std::string::npos;
  while (needed == std::string::npos || request.size() < needed) {
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    request.append(buffer, static_cast<std::size_t>(n));
    if (header_end == std::string::npos && (header_end = request.find("\r\n\r\n")) != std::string::npos) {
      std::string headers = request.substr(0, header_end);
      std::transform(headers.begin(), headers.end(), headers.begin(), [](unsigned char c) { return std::tolower(c); });
      const auto at = headers.find("content-length:");
      needed = header_end + 4 + (at == std::string::npos ? 0 : std::stoul(headers.substr(at + 15)));
      if (headers.find("expect: 100-continue") != std::string::npos) {
        const std::string go = "HTTP/1.1 100 Continue\r\n\r\n";
        write_all(fd, go.data(), go.size());
      }
    }
  }
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\nConnection: close\r\n\r\n";
  if (write_all(fd, head.data(), head.size())) {
    for (const auto& event : events) {
      if (!write_all(fd, event.data(), event.size())) break;
      if (pause.count() > 0) std::this_thread::sleep_for(pause);
    }
  }
  close(fd);
}

}  // namespace detail

class SseServer {
 public:
  // With a `pause`, the events are spaced as a service spaces tokens, so that a reader gets them
  // one at a time; without, they go out as fast as the socket takes them.
  explicit SseServer(std::vector<std::string> events, std::chrono::microseconds pause = {})
      : events_(std::move(events)), pause_(pause) {
    listener_ = testsupport::listen_on_loopback(16, port_);
    thread_ = std::thread([this] {
      for (;;) {
        const int fd = accept(listener_, nullptr, nullptr);
        if (fd < 0) return;
        std::thread(detail::serve_connection, fd, std::cref(events_), pause_).detach();
      }
    });
  }
  ~SseServer() {
    shutdown(listener_, SHUT_RDWR);
    close(listener_);
    thread_.join();
  }
  SseServer(const SseServer&) = delete;
  SseServer& operator=(const SseServer&) = delete;

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }

 private:
  std::vector<std::string> events_;
  std::chrono::microseconds pause_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace benchsupport
