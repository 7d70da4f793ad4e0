/*
 * Encodes and decodes Base64 with OpenSSL's EVP block functions. The URL-safe forms swap the two
 * alphabet-specific characters and reuse the standard path. Decoding checks the length, the
 * alphabet and where padding sits before calling the decoder.
 */
#include "common/base64.hpp"

#include <openssl/evp.h>

#include <vector>

namespace common {
namespace {

std::string translate(std::string_view text, char from62, char from63, char to62, char to63) {
  std::string out(text);
  for (char& c : out) {
    if (c == from62) {
      c = to62;
    } else if (c == from63) {
      c = to63;
    }
  }
  return out;
}

bool is_standard_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

}  // namespace

std::string base64_encode(std::string_view data) {
  // Four characters for each started 3-byte group, plus one byte for the NUL that EVP_EncodeBlock
  // writes: 5 bytes need 4*2+1 = 9.
  std::vector<unsigned char> out(4 * ((data.size() + 2) / 3) + 1);
  const int n = EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char*>(data.data()),
                                static_cast<int>(data.size()));
  return std::string(reinterpret_cast<const char*>(out.data()), static_cast<std::size_t>(n));
}

std::string base64url_encode(std::string_view data) { return translate(base64_encode(data), '+', '/', '-', '_'); }

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '=') {
      if (i + 2 < text.size()) return std::nullopt;  // '=' only in the last two places
      ++padding;
    } else if (padding > 0 || !is_standard_char(c)) {
      return std::nullopt;
    }
  }
  if (text.empty()) return std::string();
  // Three bytes for each 4-character group. This is the most the decoder can produce.
  std::vector<unsigned char> out(text.size() / 4 * 3);
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as zero bytes, so it is subtracted: "QQ==" yields 3, less 2
  // padding, giving 1 byte.
  return std::string(reinterpret_cast<const char*>(out.data()), static_cast<std::size_t>(n) - padding);
}

std::optional<std::string> base64url_decode(std::string_view text) {
  // Standard-alphabet characters must be refused first, because after translation base64_decode
  // would accept them.
  if (text.find_first_of("+/") != std::string_view::npos) return std::nullopt;
  return base64_decode(translate(text, '-', '_', '+', '/'));
}

}  // namespace common
