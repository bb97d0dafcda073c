/*
 * Declares the one-time code record through one field list, shared with the record info in the
 * source file.
 */
#pragma once
// Settings of the `totp` transform: a time-based one-time code written under a key.

#include <cstdint>
#include <optional>
#include <string>

#include "config/model/record.hpp"
#include "config/reading/integer_forms.hpp"

namespace corvane::config {

// The type given to `read_in_64_bits` repeats the field's own type, so change both together. Unset
// options hold no default: an empty `digits` or `period` is not 6 or 30 until the code using the
// record makes it so.
#define TRANSFORM_TOTP_FIELDS(F)                                                                   \
  F(std::string, secret, )                                                                         \
  F(std::string, key, )                                                                            \
  F(std::optional<std::string>, encoding, .omit_when_absent())                                     \
  F(std::optional<std::uint32_t>, digits,                                                          \
    .omit_when_absent().reader(read_in_64_bits<std::uint32_t>))                                    \
  F(std::optional<std::uint64_t>, period,                                                          \
    .omit_when_absent().reader(read_in_64_bits<std::uint64_t>))                                    \
  F(std::optional<std::string>, algorithm, .omit_when_absent())
struct TransformTotp {
  CORVANE_RECORD_FIELDS(TRANSFORM_TOTP_FIELDS)
  bool operator==(const TransformTotp&) const = default;
};

}  // namespace corvane::config
