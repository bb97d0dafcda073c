#pragma once
// Settings of the `encrypt_value` and `decrypt_value` transforms (AES-256-GCM). The two records
// order their shared keys differently; the order fixes their sequence forms.

#include <string>

#include "config/model/record.hpp"

namespace corvane::config {

#define ENCRYPT_VALUE_FIELDS(F)                                                                   \
  F(std::string, key, .doc("Member that receives the value, nonce and tag"))                      \
  F(std::string, data, .doc("The text to encrypt"))                                               \
  F(std::string, secret_key, .doc("The AES-256 key, Base64 of 32 bytes"))                         \
  F(std::string, nonce, .doc("The GCM nonce, Base64 of 12 bytes"))
struct EncryptValue {
  CORVANE_RECORD_FIELDS(ENCRYPT_VALUE_FIELDS)
  bool operator==(const EncryptValue&) const = default;
};

#define DECRYPT_VALUE_FIELDS(F)                                                                   \
  F(std::string, key, .doc("Member that receives the decrypted text"))                            \
  F(std::string, value, .doc("The ciphertext, Base64"))                                           \
  F(std::string, nonce, .doc("The 12-byte nonce, Base64"))                                        \
  F(std::string, tag, .doc("The 16-byte authentication tag, Base64"))                             \
  F(std::string, secret_key, .doc("The AES-256 key, Base64 of 32 bytes"))
struct DecryptValue {
  CORVANE_RECORD_FIELDS(DECRYPT_VALUE_FIELDS)
  bool operator==(const DecryptValue&) const = default;
};

}  // namespace corvane::config
