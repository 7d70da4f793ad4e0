#pragma once
// Digests through OpenSSL, as lower-case hexadecimal.
#include <string>
#include <string_view>

namespace common {

std::string sha256_hex(std::string_view data);
std::string sha1_hex(std::string_view data);
std::string to_hex(const unsigned char* data, std::size_t size);

}  // namespace common
