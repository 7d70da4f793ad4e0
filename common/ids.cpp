#include "common/ids.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace common {

void random_bytes(unsigned char* out, std::size_t size) {
  // The kernel's generator: as strong as the library's, and without the library's start-up (over
  // a millisecond, for the one session id a run may need).
  while (size > 0) {
    const ssize_t got = ::getrandom(out, size, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("random generator failed: ") + std::strerror(errno));
    }
    out += got;
    size -= static_cast<std::size_t>(got);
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
