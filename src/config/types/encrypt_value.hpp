#pragma once
// Settings of the `encrypt_value` and `decrypt_value` transforms (AES-256-GCM). The two records
// order their shared keys differently; the order fixes their sequence forms.

#include <string>

#include "config/model/record.hpp"

namespace corvane::config {

#define ENCRYPT_VALUE_FIELDS(F)                                                                    \
  F(std::string, key, )                                                                            \
  F(std::string, data, )                                                                           \
  F(std::string, secret_key, )                                                                     \
  F(std::string, nonce, )
struct EncryptValue {
  CORVANE_RECORD_FIELDS(ENCRYPT_VALUE_FIELDS)
  bool operator==(const EncryptValue&) const = default;
};

#define DECRYPT_VALUE_FIELDS(F)                                                                    \
  F(std::string, key, )                                                                            \
  F(std::string, value, )                                                                          \
  F(std::string, nonce, )                                                                          \
  F(std::string, tag, )                                                                            \
  F(std::string, secret_key, )
struct DecryptValue {
  CORVANE_RECORD_FIELDS(DECRYPT_VALUE_FIELDS)
  bool operator==(const DecryptValue&) const = default;
};

}  // namespace corvane::config
