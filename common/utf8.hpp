#pragma once
// UTF-8 code-point counting and cutting. "Characters" throughout corvane are code points.
#include <cstddef>
#include <string>
#include <string_view>

namespace common {

// Number of code points; a stray byte of invalid UTF-8 counts as one.
std::size_t utf8_length(std::string_view text);

// The first `count` code points (never splits a sequence).
std::string_view utf8_prefix(std::string_view text, std::size_t count);

// The last `count` code points.
std::string_view utf8_suffix(std::string_view text, std::size_t count);

// Code points [start, start + count), clamped to the text.
std::string_view utf8_substr(std::string_view text, std::size_t start,
                             std::size_t count = std::string_view::npos);

// Byte offset of code point `index` (text.size() when past the end).
std::size_t utf8_offset(std::string_view text, std::size_t index);

bool is_valid_utf8(std::string_view text);

// Replaces every invalid sequence by U+FFFD.
std::string utf8_sanitize(std::string_view text);

// Appends the UTF-8 form of `code_point`.
void append_utf8(std::string& out, char32_t code_point);

}  // namespace common
