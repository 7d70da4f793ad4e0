/*
 * Counts, cuts and checks UTF-8 text by code point without decoding any values. sequence_length
 * decides whether a well-formed sequence starts at a byte, and step moves past that sequence or
 * past one bad byte. Every public cut works through utf8_offset, so an invalid byte always counts
 * as one code point. Counting and validating skip ASCII runs eight bytes at a time.
 */
#include "common/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace common {
namespace {

// How many bytes from `i` on are ASCII, counted eight at a time (long texts are mostly ASCII, and
// each of their bytes is one code point).
std::size_t ascii_run(std::string_view text, std::size_t i) {
  const std::size_t start = i;
  // Only whole 8-byte words are tested: with 20 ASCII bytes left the run is 16, and the last 4 go
  // through the caller's per-byte path. memcpy reads each word with no alignment or aliasing
  // demands.
  while (i + 8 <= text.size()) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    if ((word & 0x8080808080808080ULL) != 0) break;
    i += 8;
  }
  return i - start;
}

// Length of the well-formed sequence starting at text[i], or 0 when it is not one.
std::size_t sequence_length(std::string_view text, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  if (b0 < 0x80) return 1;
  std::size_t len = 0;
  // The second-byte bounds reject overlong forms (E0 needs A0 or more, F0 needs 90 or more),
  // surrogates (ED allows at most 9F) and code points past U+10FFFF (F4 allows at most 8F). C0, C1
  // and F5 onward never start a sequence.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut short by the end of the text counts as invalid, so its lead byte is stepped
  // over alone.
  if (i + len > text.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(text[i + k]);
    const unsigned char l = k == 1 ? lo : 0x80;
    const unsigned char h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) return 0;
  }
  return len;
}

// Advances over one code point; an invalid byte is one step.
std::size_t step(std::string_view text, std::size_t i) {
  const std::size_t len = sequence_length(text, i);
  return i + (len == 0 ? 1 : len);
}

}  // namespace

std::size_t utf8_length(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (const std::size_t run = ascii_run(text, i); run > 0) {
      count += run;
      i += run;
      continue;
    }
    i = step(text, i);
    ++count;
  }
  return count;
}

std::size_t utf8_offset(std::string_view text, std::size_t index) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < index && i < text.size(); ++n) i = step(text, i);
  return i;
}

std::string_view utf8_prefix(std::string_view text, std::size_t count) {
  return text.substr(0, utf8_offset(text, count));
}

std::string_view utf8_suffix(std::string_view text, std::size_t count) {
  // Example: for "héllo" and count 2 the total is 5 and the cut starts at code point 3, giving
  // "lo".
  const std::size_t total = utf8_length(text);
  if (count >= total) return text;
  return text.substr(utf8_offset(text, total - count));
}

std::string_view utf8_substr(std::string_view text, std::size_t start, std::size_t count) {
  const std::size_t begin = utf8_offset(text, start);
  std::string_view rest = text.substr(begin);
  if (count == std::string_view::npos) return rest;
  return rest.substr(0, utf8_offset(rest, count));
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (const std::size_t run = ascii_run(text, i); run > 0) {
      i += run;
      continue;
    }
    const std::size_t len = sequence_length(text, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string utf8_sanitize(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // This loop has no ASCII fast path. Each bad byte gets its own U+FFFD, so a truncated E2 82 at
  // the end of the text becomes two replacement characters.
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t len = sequence_length(text, i);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text.substr(i, len));
      i += len;
    }
  }
  return out;
}

// Example: U+00E9 gives C0|3 = C3, then 80|29 = A9.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace common
