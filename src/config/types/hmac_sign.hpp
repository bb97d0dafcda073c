#pragma once
// Settings of the `hmac` transform: signs a message and stores the digest under a key.

#include <optional>
#include <string>

#include "config/model/record.hpp"

namespace corvane::config {

#define HMAC_SIGN_FIELDS(F)                                                                        \
  F(std::string, key, )                                                                            \
  F(std::string, data, )                                                                           \
  F(std::string, secret, )                                                                         \
  F(std::optional<std::string>, algorithm, .omit_when_absent())                                    \
  F(std::optional<std::string>, encoding, .omit_when_absent())
struct HmacSign {
  CORVANE_RECORD_FIELDS(HMAC_SIGN_FIELDS)
  bool operator==(const HmacSign&) const = default;
};

}  // namespace corvane::config
