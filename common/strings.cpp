/*
 * ASCII-only string helpers; the trims return views into the caller's text, the rest build new
 * strings, and none consults the locale.
 */
#include "common/strings.hpp"

#include <algorithm>

namespace common {
namespace {
// The six characters isspace accepts in the C locale, tested directly so the result depends
// neither on locale nor on char signedness.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
}  // namespace

std::string_view trim_left(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  return text;
}

std::string_view trim_right(std::string_view text) {
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

std::string_view trim(std::string_view text) { return trim_right(trim_left(text)); }

std::string to_lower_ascii(std::string_view text) {
  std::string out(text);
  // Only 'A'..'Z' shift by 32; every other byte, UTF-8 bytes included, passes through unchanged.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : char(c); });
  return out;
}

std::string to_upper_ascii(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return c >= 'a' && c <= 'z' ? char(c - 32) : char(c); });
  return out;
}

// Always yields at least one part: "" gives {""}, "a,,b" gives {"a", "", "b"}, "a," gives {"a",
// ""}, so join with the same separator restores the input.
std::vector<std::string> split(std::string_view text, char sep) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t pos = text.find(sep, start);
    parts.emplace_back(text.substr(start, pos == std::string_view::npos ? text.npos : pos - start));
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  return parts;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// Non-overlapping matches are replaced left to right: "aa" in "aaa" with "b" gives "ba". An empty
// `from` returns a copy, since it would match at the same place forever.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  if (from.empty()) return std::string(text);
  std::string out;
  std::size_t start = 0;
  while (true) {
    const std::size_t pos = text.find(from, start);
    if (pos == std::string_view::npos) break;
    out.append(text.substr(start, pos - start));
    out.append(to);
    start = pos + from.size();
  }
  out.append(text.substr(start));
  return out;
}

bool is_truthy(std::string_view text) {
  const std::string value = to_lower_ascii(trim(text));
  return value == "1" || value == "on" || value == "yes" || value == "true";
}

}  // namespace common
