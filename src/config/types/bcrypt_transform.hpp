#pragma once
// Settings of the `bcrypt` transform. Every key is optional: without `value` the step does
// nothing.

#include <cstdint>
#include <optional>
#include <string>

#include "config/model/record.hpp"

namespace corvane::config {

#define BCRYPT_TRANSFORM_FIELDS(F)                                                                 \
  F(std::optional<std::string>, key, .omit_when_absent())                                          \
  F(std::optional<std::string>, value, .omit_when_absent())                                        \
  F(std::optional<std::string>, jq, .omit_when_absent())                                           \
  F(std::optional<std::uint32_t>, cost, .omit_when_absent())
struct BcryptTransform {
  CORVANE_RECORD_FIELDS(BCRYPT_TRANSFORM_FIELDS)
  bool operator==(const BcryptTransform&) const = default;
};

}  // namespace corvane::config
