/*
 * Declares the options of a one-time code check as one field list that feeds both the struct and
 * its record info.
 */
#pragma once
// Options of the `is_valid_totp` check: the value is a currently valid one-time code.

#include <cstdint>
#include <optional>
#include <string>

#include "config/model/record.hpp"

namespace corvane::config {

// Only `secret` has no unset state. An absent `digits`, `period` or `skew` stays empty rather than
// becoming 6, 30 or 1, so an unset option can be told from one set to its default, and code using
// it has to supply the number.
#define IS_VALID_TOTP_CONFIG_FIELDS(F)                                                             \
  F(std::string, secret, .key_setting("is_valid_totp.secret"))                                     \
  F(std::optional<std::string>, encoding, .omit_when_absent())                                     \
  F(std::optional<std::uint32_t>, digits, .omit_when_absent())                                     \
  F(std::optional<std::uint64_t>, period, .omit_when_absent())                                     \
  F(std::optional<std::string>, algorithm, .omit_when_absent())                                    \
  F(std::optional<std::uint64_t>, skew, .omit_when_absent())
struct IsValidTotpConfig {
  // Members come from the field list, so an option added there also joins the defaulted comparison
  // below.
  CORVANE_RECORD_FIELDS(IS_VALID_TOTP_CONFIG_FIELDS)
  bool operator==(const IsValidTotpConfig&) const = default;
};

}  // namespace corvane::config
