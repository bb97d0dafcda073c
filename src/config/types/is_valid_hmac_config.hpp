#pragma once
// Options of the `is_valid_hmac` check: the value is the HMAC signature of a body.

#include <optional>
#include <string>

#include "config/model/record.hpp"

namespace corvane::config {

#define IS_VALID_HMAC_CONFIG_FIELDS(F)                                                            \
  F(std::string, secret, .doc("The shared HMAC key"))                                             \
  F(std::string, body, .doc("The message that was signed"))                                       \
  F(std::optional<std::string>, algorithm, .omit_when_absent()                                    \
    .doc("sha1, sha256 or sha512; default sha256"))                                               \
  F(std::optional<std::string>, prefix, .omit_when_absent()                                       \
    .doc("Text removed from the front of the signature"))                                         \
  F(std::optional<std::string>, encoding, .omit_when_absent().doc("hex or base64; default hex"))
struct IsValidHmacConfig {
  CORVANE_RECORD_FIELDS(IS_VALID_HMAC_CONFIG_FIELDS)
  bool operator==(const IsValidHmacConfig&) const = default;
};

}  // namespace corvane::config
