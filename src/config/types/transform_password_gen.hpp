/*
 * Declares the password record from a single field list that the source file passes on again for
 * the record info, so a setting is added or removed in one place.
 */
#pragma once
// Settings of the `generate_password` transform. The seven flags keep "not given" apart from
// false: the transform, not the reader, decides what an unset flag means.

#include <optional>
#include <string>

#include "config/model/record.hpp"
#include "config/reading/integer_forms.hpp"

namespace corvane::config {

// `length` is a plain number, while each flag is an optional with three states: empty, false and
// true. Testing such a flag as a condition asks only whether it was given, so a given false would
// count as true; use the held value, or `value_or` with the intended default.
#define TRANSFORM_PASSWORD_GEN_FIELDS(F)                                                           \
  F(std::string, key, )                                                                            \
  F(Usize, length, .reader(read_in_64_bits<Usize>))                                                \
  F(std::optional<bool>, numbers,                                                                  \
    .presence(Presence::NullWhenAbsent))                                                           \
  F(std::optional<bool>, lowercase_letters,                                                        \
    .presence(Presence::NullWhenAbsent))                                                           \
  F(std::optional<bool>, uppercase_letters,                                                        \
    .presence(Presence::NullWhenAbsent))                                                           \
  F(std::optional<bool>, symbols,                                                                  \
    .presence(Presence::NullWhenAbsent))                                                           \
  F(std::optional<bool>, spaces,                                                                   \
    .presence(Presence::NullWhenAbsent))                                                           \
  F(std::optional<bool>, exclude_similar_characters,                                               \
    .presence(Presence::NullWhenAbsent))                                                           \
  F(std::optional<bool>, strict,                                                                   \
    .presence(Presence::NullWhenAbsent))
// Equality goes field by field and keeps the three states apart: an empty `symbols` does not equal
// one set to false, even if the transform treats both alike.
struct TransformPasswordGen {
  CORVANE_RECORD_FIELDS(TRANSFORM_PASSWORD_GEN_FIELDS)
  bool operator==(const TransformPasswordGen&) const = default;
};

}  // namespace corvane::config
