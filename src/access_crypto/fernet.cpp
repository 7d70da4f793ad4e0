/*
 * Builds and checks Fernet tokens with OpenSSL. A 32-byte Base64url key splits into a signing half
 * and an encryption half; fernet_encrypt writes version, big-endian time stamp, IV and AES-CBC
 * ciphertext, then appends an HMAC of all of them and encodes the result. fernet_decrypt checks
 * layout and HMAC before decrypting, and returns nullopt instead of throwing for any bad input.
 */
#include "src/access_crypto/fernet.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <memory>
#include <stdexcept>

#include "common/base64.hpp"
#include "common/ids.hpp"

namespace corvane::access {
namespace {

constexpr unsigned char kVersion = 0x80;
constexpr std::size_t kHeaderSize = 1 + 8 + 16;  // version, time stamp, IV
constexpr std::size_t kMacSize = 32;

struct Keys {
  std::string signing;     // first 16 bytes
  std::string encryption;  // last 16 bytes
};

std::optional<Keys> split_key(std::string_view key) {
  auto raw = common::base64url_decode(key);
  // Any decoded length other than 32 bytes is not a key.
  if (!raw || raw->size() != 32) return std::nullopt;
  return Keys{raw->substr(0, 16), raw->substr(16)};
}

std::string hmac_sha256(const std::string& key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
            data.size(), out, &size)) {
    throw std::runtime_error("HMAC failed");
  }
  return std::string(reinterpret_cast<const char*>(out), size);
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// AES-128-CBC with PKCS#7 padding; nullopt when decryption fails (bad padding).
std::optional<std::string> aes_cbc(bool encrypt, const std::string& key, const std::string& iv, std::string_view in) {
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx) throw std::runtime_error("cipher context allocation failed");
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  const auto* v = reinterpret_cast<const unsigned char*>(iv.data());
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, k, v, encrypt ? 1 : 0) != 1) {
    throw std::runtime_error("cipher initialisation failed");
  }
  // Padding adds at most one block, so the input size plus 16 is enough for either direction.
  std::string out(in.size() + 16, '\0');
  int len1 = 0, len2 = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  if (EVP_CipherUpdate(ctx.get(), o, &len1, reinterpret_cast<const unsigned char*>(in.data()),
                       static_cast<int>(in.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), o + len1, &len2) != 1) {
    return std::nullopt;
  }
  out.resize(static_cast<std::size_t>(len1 + len2));
  return out;
}

}  // namespace

std::string generate_fernet_key() {
  unsigned char raw[32];
  common::random_bytes(raw, sizeof raw);
  return common::base64url_encode(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
}

bool is_valid_fernet_key(std::string_view key) { return split_key(key).has_value(); }

std::string fernet_encrypt(std::string_view key, std::string_view plaintext, std::optional<std::int64_t> now,
                           std::optional<std::string> iv) {
  const auto keys = split_key(key);
  if (!keys) throw std::invalid_argument("invalid access-token encryption key");
  if (!iv) {
    iv = std::string(16, '\0');
    common::random_bytes(reinterpret_cast<unsigned char*>(iv->data()), 16);
  }
  if (iv->size() != 16) throw std::invalid_argument("Fernet IV must be 16 bytes");
  const std::int64_t when =
      now.value_or(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                       .count());
  std::string token(1, static_cast<char>(kVersion));
  // The eight time bytes are big-endian: a time of 256 is written as seven zero bytes then 01 00
  // in the last two.
  for (int shift = 56; shift >= 0; shift -= 8) token += static_cast<char>((static_cast<std::uint64_t>(when) >> shift) & 0xFF);
  token += *iv;
  // Encryption with a valid key cannot fail on padding, so the result is dereferenced directly.
  token += *aes_cbc(true, keys->encryption, *iv, plaintext);
  token += hmac_sha256(keys->signing, token);
  return common::base64url_encode(token);
}

std::optional<std::string> fernet_decrypt(std::string_view key, std::string_view token) {
  const auto keys = split_key(key);
  if (!keys) return std::nullopt;
  const auto raw = common::base64url_decode(token);
  // Padding always adds at least one block, so the shortest token is 25 + 16 + 32 = 73 bytes; a
  // 20-byte plaintext gives 89.
  if (!raw || raw->size() < kHeaderSize + 16 + kMacSize || static_cast<unsigned char>((*raw)[0]) != kVersion) {
    return std::nullopt;
  }
  const std::size_t body_size = raw->size() - kMacSize;
  if ((body_size - kHeaderSize) % 16 != 0) return std::nullopt;
  const std::string expected = hmac_sha256(keys->signing, std::string_view(*raw).substr(0, body_size));
  // A constant-time comparison keeps timing from showing how many leading bytes matched.
  if (CRYPTO_memcmp(expected.data(), raw->data() + body_size, kMacSize) != 0) return std::nullopt;
  const std::string iv = raw->substr(9, 16);
  // The IV follows the version byte and the 8-byte time stamp; the time stamp is signed but never
  // compared against an age limit.
  return aes_cbc(false, keys->encryption, iv, std::string_view(*raw).substr(kHeaderSize, body_size - kHeaderSize));
}

}  // namespace corvane::access
