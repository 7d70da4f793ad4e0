#include "common/ids.hpp"

#include <openssl/rand.h>

#include <stdexcept>
#include <vector>

namespace common {

void random_bytes(unsigned char* out, std::size_t size) {
  if (size == 0) return;
  if (RAND_bytes(out, static_cast<int>(size)) != 1) {
    throw std::runtime_error("random generator failed");
  }
}

std::string random_hex(std::size_t digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::vector<unsigned char> bytes((digits + 1) / 2);
  random_bytes(bytes.data(), bytes.size());
  std::string out;
  out.reserve(digits);
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    if (out.size() < digits) out += kHex[b & 0x0F];
  }
  out.resize(digits);
  return out;
}

}  // namespace common
