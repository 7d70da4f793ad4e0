#pragma once
// The server's admission rules: which browser origins may call it, and which peers and Host names
// count as this machine. Pure functions, so the rules are tested without a socket.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::api {

// The cross-origin rule: an explicit list from CORVANE_CORS_ORIGINS, else loopback origins.
// The opaque origin "null" is allowed only when the list names it.
class CorsPolicy {
 public:
  // Reads CORVANE_CORS_ORIGINS (comma-separated; items trimmed, empty ones dropped).
  static CorsPolicy from_env();
  // `list` as the variable would hold it; nullopt for the loopback default.
  static CorsPolicy from_list(const std::optional<std::string>& list);

  bool allows(std::string_view origin) const;

 private:
  std::optional<std::vector<std::string>> origins_;
};

// An IPv4 or IPv6 address text (IPv4-mapped IPv6 included) in a loopback range; false for names.
bool is_loopback_address(std::string_view address);

// A Host header naming this machine: "localhost", a loopback address, either with a port.
bool is_loopback_host_header(std::string_view host);

// True when `origin` is the origin of a page this server itself served under `host`.
bool is_own_origin(std::string_view origin, std::string_view host);

}  // namespace corvane::api
