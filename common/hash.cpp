/*
 * Computes SHA-256 and SHA-1 digests through OpenSSL's EVP interface and returns them as
 * lower-case hexadecimal. The one-shot functions hash a whole buffer at once. Sha256 keeps an EVP
 * context so data can be fed in pieces. sha256_file_hex feeds a file through that class in 64 KiB
 * blocks, and every path ends in to_hex.
 */
#include "common/hash.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace common {
namespace {
std::string digest_hex(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), out, &size, md, nullptr) != 1) {
    throw std::runtime_error("digest failed");
  }
  // EVP_Digest reports how many bytes it wrote, so the hex string fits the algorithm: 32 bytes
  // give 64 digits for SHA-256, and 20 bytes give 40 digits for SHA-1.
  return to_hex(out, size);
}
}  // namespace

std::string to_hex(const unsigned char* data, std::size_t size) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    // For example, byte 0xA7 gives kHex[10] and kHex[7], which is "a7".
    out += kHex[data[i] >> 4];
    out += kHex[data[i] & 0x0F];
  }
  return out;
}

std::string sha256_hex(std::string_view data) { return digest_hex(EVP_sha256(), data); }
std::string sha1_hex(std::string_view data) { return digest_hex(EVP_sha1(), data); }

struct Sha256::Ctx {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  ~Ctx() { EVP_MD_CTX_free(md); }
  void begin() {
    if (md == nullptr || EVP_DigestInit_ex(md, EVP_sha256(), nullptr) != 1) throw std::runtime_error("digest failed");
  }
};

Sha256::Sha256() : ctx_(std::make_unique<Ctx>()) {
  // The constructor initialises the context, so every existing object is ready for update().
  ctx_->begin();
}
Sha256::~Sha256() = default;

void Sha256::update(std::string_view data) {
  if (EVP_DigestUpdate(ctx_->md, data.data(), data.size()) != 1) throw std::runtime_error("digest failed");
}

std::string Sha256::finish_hex() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(ctx_->md, out, &size) != 1) throw std::runtime_error("digest failed");
  // Finalising leaves the context unusable until it is initialised again, so it is reset here to
  // make the object reusable.
  ctx_->begin();
  return to_hex(out, size);
}

std::string sha256_file_hex(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), path);
  Sha256 digest;
  std::string buffer(64 * 1024, '\0');
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    // A read interrupted by a signal is retried rather than treated as an error.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved before close(), which may overwrite it.
      const int err = errno;
      ::close(fd);
      throw std::system_error(err, std::generic_category(), path);
    }
    if (n == 0) break;
    digest.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
  ::close(fd);
  return digest.finish_hex();
}

}  // namespace common
