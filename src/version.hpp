#pragma once
#include <string_view>

namespace corvane {

// Shown by `corvane --version` and sent as the `x-version` header.
inline constexpr std::string_view VERSION = "2.2.4";

}  // namespace corvane
