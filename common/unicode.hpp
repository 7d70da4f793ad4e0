#pragma once
// Unicode-aware text forms on ICU: full case folding and canonical composition.
#include <string>
#include <string_view>

namespace common {

// Full case folding (so "Straße" and "STRASSE" fold alike); invalid UTF-8 becomes U+FFFD.
std::string case_fold(std::string_view text);

// Normalisation form C; invalid UTF-8 becomes U+FFFD.
std::string to_nfc(std::string_view text);

}  // namespace common
