#pragma once
// Digests through OpenSSL, as lower-case hexadecimal.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace common {

std::string sha256_hex(std::string_view data);
std::string sha1_hex(std::string_view data);
std::string to_hex(const unsigned char* data, std::size_t size);

// SHA-256 over data that arrives in pieces (a download, a file read in blocks). One thread at a time.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view data);
  // The digest of everything so far; the object then starts over.
  std::string finish_hex();

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

// The digest of the file's content, read in 64 KiB blocks; throws std::system_error.
std::string sha256_file_hex(const std::string& path);

}  // namespace common
