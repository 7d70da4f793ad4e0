#pragma once
// Small string helpers (ASCII case rules; see utf8.hpp for code points).
#include <string>
#include <string_view>
#include <vector>

namespace common {

std::string_view trim(std::string_view text);
std::string_view trim_left(std::string_view text);
std::string_view trim_right(std::string_view text);
std::string to_lower_ascii(std::string_view text);
std::string to_upper_ascii(std::string_view text);
std::vector<std::string> split(std::string_view text, char sep);
std::string join(const std::vector<std::string>& parts, std::string_view sep);
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

// "1", "on", "yes", "true", trimmed and in any letter case.
bool is_truthy(std::string_view text);

}  // namespace common
