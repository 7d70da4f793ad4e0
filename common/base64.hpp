#pragma once
// Base64 in the standard and the URL-safe alphabet, always with padding.
#include <optional>
#include <string>
#include <string_view>

namespace common {

std::string base64_encode(std::string_view data);
std::string base64url_encode(std::string_view data);

// nullopt for text that is not valid Base64 of the alphabet (padding required; no blanks).
std::optional<std::string> base64_decode(std::string_view text);
std::optional<std::string> base64url_decode(std::string_view text);

}  // namespace common
