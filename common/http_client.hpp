#pragma once
// A blocking HTTP client on libcurl with streamed bodies, header access, cancellation and stall limits.
// Thread-safe: each call owns its own easy handle.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace common {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// Sets up libcurl and the TLS library under it, once per process; every transfer does this on its
// own first. A process that waits for its work calls it while waiting. Safe from any thread.
void http_prepare();

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::string body;
  // Sent instead of `body` when set, without a copy; the text must outlive the call.
  std::optional<std::string_view> body_view;
  std::chrono::milliseconds connect_timeout{10000};
  // The transfer fails with a time-out when fewer than `low_speed_bytes` per second arrive for
  // `stall_timeout` (zero: no stall limit). Long streams and downloads use this, not a total limit.
  std::chrono::seconds stall_timeout{0};
  // Until the first byte of the body arrives this limit applies instead (zero: the stall limit
  // applies from the start); a peer may think for a long time before it answers at all.
  std::chrono::seconds first_byte_timeout{0};
  long low_speed_bytes = 1;
  std::chrono::milliseconds total_timeout{0};  // zero: none
  bool follow_redirects = true;
  // Only http and https, for the first request and every redirect (downloads from configured URLs).
  bool web_only = false;
  // For streams of many small writes: after a read that brought less than a few kilobytes, wait this
  // long before the next one, so what follows arrives in one read instead of one wake-up per write.
  // Data then reaches the caller at most this much later. Zero: every read as soon as data is there.
  std::chrono::microseconds coalesce_reads{0};
};

struct HttpResponse {
  long status = 0;
  HttpHeaders headers;
  std::string body;  // collected only when the caller gave no on_data callback

  // Case-insensitive header lookup (the last value wins).
  std::optional<std::string> header(std::string_view name) const;
};

enum class HttpErrorKind { Connect, Timeout, Cancelled, Transport };

// A transfer that did not complete. HTTP error statuses are not errors: they come back in the response.
class HttpError : public std::runtime_error {
 public:
  HttpError(HttpErrorKind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  HttpErrorKind kind() const { return kind_; }

 private:
  HttpErrorKind kind_;
};

struct HttpCallbacks {
  // Called once the status line and headers have arrived, before any body data.
  std::function<void(long status, const HttpHeaders& headers)> on_headers;
  // Receives body data as it arrives; returning false stops the transfer (HttpErrorKind::Cancelled).
  std::function<bool(std::string_view chunk)> on_data;
  // Called at least every 100 ms while the transfer runs, also while no data arrives;
  // returning false cancels it (HttpErrorKind::Cancelled). `total` is 0 when unknown.
  std::function<bool(std::uint64_t received, std::uint64_t total)> on_progress;
};

// Sends the request and blocks until the transfer ends. Throws HttpError on transport failure or cancel.
HttpResponse http_send(const HttpRequest& request, const HttpCallbacks& callbacks = {});

}  // namespace common
