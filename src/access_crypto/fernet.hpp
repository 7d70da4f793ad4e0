#pragma once
// Fernet tokens: AES-128-CBC with an HMAC-SHA256 over version, time, IV and ciphertext.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::access {

// A new URL-safe Base64 key of 32 random bytes.
std::string generate_fernet_key();

// True when `key` is URL-safe Base64 of exactly 32 bytes.
bool is_valid_fernet_key(std::string_view key);

// Encrypts `plaintext` under `key`. `now` (Unix seconds) and `iv` (16 bytes) are for reproducible tests;
// by default the current time and a random IV. Throws std::invalid_argument for a bad key.
std::string fernet_encrypt(std::string_view key, std::string_view plaintext,
                           std::optional<std::int64_t> now = std::nullopt,
                           std::optional<std::string> iv = std::nullopt);

// The plaintext, or nullopt when the key is bad, the token malformed or its signature wrong.
std::optional<std::string> fernet_decrypt(std::string_view key, std::string_view token);

}  // namespace corvane::access
