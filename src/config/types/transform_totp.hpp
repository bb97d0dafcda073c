#pragma once
// Settings of the `totp` transform: a time-based one-time code written under a key.

#include <cstdint>
#include <optional>
#include <string>

#include "config/model/record.hpp"

namespace corvane::config {

#define TRANSFORM_TOTP_FIELDS(F)                                                                  \
  F(std::string, secret, .doc("The shared secret, written as `encoding` says"))                   \
  F(std::string, key, .doc("Key under which the code is written"))                                \
  F(std::optional<std::string>, encoding, .omit_when_absent()                                     \
    .doc("Secret encoding: base32, hex or ascii"))                                                \
  F(std::optional<std::uint32_t>, digits, .omit_when_absent().doc("Length of the code"))          \
  F(std::optional<std::uint64_t>, period, .omit_when_absent().doc("Seconds per time step"))       \
  F(std::optional<std::string>, algorithm, .omit_when_absent()                                    \
    .doc("Hash function: sha1, sha256 or sha512"))
struct TransformTotp {
  CORVANE_RECORD_FIELDS(TRANSFORM_TOTP_FIELDS)
  bool operator==(const TransformTotp&) const = default;
};

}  // namespace corvane::config
