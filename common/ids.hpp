#pragma once
// Random identifiers from OpenSSL's generator.
#include <cstddef>
#include <string>

namespace common {

// Fills `size` bytes from RAND_bytes; throws std::runtime_error if the generator fails.
void random_bytes(unsigned char* out, std::size_t size);

// `digits` random lower-case hexadecimal digits.
std::string random_hex(std::size_t digits);

}  // namespace common
