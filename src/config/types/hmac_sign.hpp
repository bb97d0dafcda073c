#pragma once
// Settings of the `hmac` transform: signs a message and stores the digest under a key.

#include <optional>
#include <string>

#include "config/model/record.hpp"

namespace corvane::config {

#define HMAC_SIGN_FIELDS(F)                                                                       \
  F(std::string, key, .doc("Member of the data object that receives the digest"))                 \
  F(std::string, data, .doc("The message to sign"))                                               \
  F(std::string, secret, .doc("The signing secret"))                                              \
  F(std::optional<std::string>, algorithm, .omit_when_absent()                                    \
    .doc("Hash function: sha1, sha256 or sha512"))                                                \
  F(std::optional<std::string>, encoding, .omit_when_absent()                                     \
    .doc("Digest encoding: hex or base64"))
struct HmacSign {
  CORVANE_RECORD_FIELDS(HMAC_SIGN_FIELDS)
  bool operator==(const HmacSign&) const = default;
};

}  // namespace corvane::config
