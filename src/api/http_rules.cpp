#include "src/api/http_rules.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "common/env.hpp"
#include "common/strings.hpp"

namespace corvane::api {
namespace {

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "host[:port]" or "[v6]:port" -> the host part, or nullopt when the port is not a number.
std::optional<std::string> host_without_port(std::string_view authority) {
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view rest = authority.substr(close + 1);
    if (!rest.empty() && !(rest.starts_with(':') && all_digits(rest.substr(1)))) return std::nullopt;
    return std::string(authority.substr(1, close - 1));
  }
  const auto colon = authority.rfind(':');
  if (colon == std::string_view::npos) return std::string(authority);
  if (authority.find(':') != colon) return std::string(authority);  // a bare IPv6 address
  if (!all_digits(authority.substr(colon + 1))) return std::nullopt;
  return std::string(authority.substr(0, colon));
}

}  // namespace

CorsPolicy CorsPolicy::from_env() {
  return from_list(common::get_env_nonempty("CORVANE_CORS_ORIGINS"));
}

CorsPolicy CorsPolicy::from_list(const std::optional<std::string>& list) {
  CorsPolicy policy;
  if (!list) return policy;
  std::vector<std::string> origins;
  for (const auto& item : common::split(*list, ',')) {
    const std::string_view trimmed = common::trim(item);
    if (!trimmed.empty()) origins.emplace_back(trimmed);
  }
  // A variable of only commas and blanks allows nothing, as an explicit empty list would.
  policy.origins_ = std::move(origins);
  return policy;
}

bool CorsPolicy::allows(std::string_view origin) const {
  if (origins_) return std::find(origins_->begin(), origins_->end(), origin) != origins_->end();
  // "null" is what a sandboxed iframe or a file:// page of any site sends, so it proves nothing
  // about who is calling: only an explicit list can let it in.
  std::string_view rest;
  if (origin.starts_with("http://")) {
    rest = origin.substr(7);
  } else if (origin.starts_with("https://")) {
    rest = origin.substr(8);
  } else {
    return false;
  }
  for (std::string_view host : {std::string_view("localhost"), std::string_view("127.0.0.1")}) {
    if (!rest.starts_with(host)) continue;
    const std::string_view port = rest.substr(host.size());
    if (port.empty() || (port.starts_with(':') && all_digits(port.substr(1)))) return true;
  }
  return false;
}

bool is_loopback_address(std::string_view address) {
  const std::string text(address);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

bool is_loopback_host_header(std::string_view host) {
  const auto name = host_without_port(common::trim(host));
  if (!name) return false;
  const std::string lower = common::to_lower_ascii(*name);
  return lower == "localhost" || is_loopback_address(lower);
}

bool is_own_origin(std::string_view origin, std::string_view host) {
  if (host.empty()) return false;
  const std::string lower_origin = common::to_lower_ascii(origin);
  const std::string lower_host = common::to_lower_ascii(common::trim(host));
  return lower_origin == "http://" + lower_host || lower_origin == "https://" + lower_host;
}

}  // namespace corvane::api
