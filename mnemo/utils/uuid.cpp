/*
 * Builds lower-case hyphenated UUID text, both by normalizing ids and by deriving version-5 UUIDs
 * from a SHA-1 hash.
 */
#include "mnemo/utils/uuid.hpp"

#include <array>
#include <cctype>

#include "common/hash.hpp"
#include "common/strings.hpp"

namespace mnemo {
namespace {

// Hyphens go before digits 8, 12, 16 and 20, giving 8-4-4-4-12 for 32 digits.
std::string hyphenate(std::string_view hex) {
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < hex.size(); ++i) {
    if (i == 8 || i == 12 || i == 16 || i == 20) out += '-';
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(hex[i])));
  }
  return out;
}

// Precondition: c is a hexadecimal digit of either case.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

}  // namespace

std::optional<std::string> canonical_uuid(std::string_view text) {
  std::string_view rest = common::trim(text);
  // The prefixes are tried in this order, so "urn:uuid:" loses both.
  for (const std::string_view prefix : {std::string_view("urn:"), std::string_view("uuid:")}) {
    if (rest.size() >= prefix.size() && common::to_lower_ascii(rest.substr(0, prefix.size())) == prefix) {
      rest.remove_prefix(prefix.size());
    }
  }
  std::string digits;
  for (const char c : rest) {
    // Braces and hyphens are skipped wherever they occur, not only in their usual places.
    if (c == '{' || c == '}' || c == '-') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    digits += c;
  }
  if (digits.size() != 32) return std::nullopt;
  return hyphenate(digits);
}

std::string uuid5_url(std::string_view name) {
  // The URL namespace, 6ba7b811-9dad-11d1-80b4-00c04fd430c8, as bytes.
  static constexpr std::string_view NAMESPACE_HEX = "6ba7b8119dad11d180b400c04fd430c8";
  std::string data;
  for (std::size_t i = 0; i < NAMESPACE_HEX.size(); i += 2) {
    data += static_cast<char>(hex_value(NAMESPACE_HEX[i]) * 16 + hex_value(NAMESPACE_HEX[i + 1]));
  }
  data.append(name);
  // The first 128 of SHA-1's 160 bits. Then the version digit is set to 5, and the variant digit
  // gets top bits 10 while keeping its low two bits, so a hash digit 'f' (15, low bits 3) becomes
  // 'b'.
  std::string hex = common::sha1_hex(data).substr(0, 32);
  hex[12] = '5';
  static constexpr std::array<char, 4> VARIANT{'8', '9', 'a', 'b'};
  hex[16] = VARIANT[static_cast<std::size_t>(hex_value(hex[16]) & 0x3)];
  return hyphenate(hex);
}

}  // namespace mnemo
