#pragma once
// bcrypt and AES-256-GCM helpers of the secret kinds.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace corvane::transform_formats {

// "$2b$<cost>$..." with a fresh 16-byte salt; a cost outside 4..31 fails with
// "Cost needs to be between 4 and 31, got <cost>".
std::expected<std::string, std::string> bcrypt_hash(std::string_view password, std::uint32_t cost);
bool bcrypt_verify(std::string_view password, std::string_view hash);

// Standard Base64 texts of ciphertext, nonce and tag.
struct SealedValue {
  std::string value;
  std::string nonce;
  std::string tag;
};

// Key and nonce are standard Base64 of 32 and 12 bytes. Every failure gives one fixed text.
std::expected<SealedValue, std::string> aes_gcm_seal(std::string_view key_b64,
                                                     std::string_view plaintext,
                                                     std::string_view nonce_b64);

// The plaintext, or the error kind's name: Base64DecodeError, NonceError, KeyError,
// DecryptionError, or Utf8Error with the position of the first invalid byte.
std::expected<std::string, std::string> aes_gcm_open(std::string_view key_b64,
                                                     std::string_view cipher_b64,
                                                     std::string_view nonce_b64,
                                                     std::string_view tag_b64);

}  // namespace corvane::transform_formats
