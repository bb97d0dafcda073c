#pragma once
// Settings of the `generate_password` transform. The seven flags keep "not given" apart from
// false: the transform, not the reader, decides what an unset flag means.

#include <optional>
#include <string>

#include "config/model/record.hpp"

namespace corvane::config {

#define TRANSFORM_PASSWORD_GEN_FIELDS(F)                                                          \
  F(std::string, key, .doc("Field that receives the password"))                                   \
  F(Usize, length, .doc("Number of characters"))                                                  \
  F(std::optional<bool>, numbers,                                                                 \
    .doc("Use the digits 0 to 9").presence(Presence::NullWhenAbsent))                             \
  F(std::optional<bool>, lowercase_letters,                                                       \
    .doc("Use the letters a to z").presence(Presence::NullWhenAbsent))                            \
  F(std::optional<bool>, uppercase_letters,                                                       \
    .doc("Use the letters A to Z").presence(Presence::NullWhenAbsent))                            \
  F(std::optional<bool>, symbols,                                                                 \
    .doc("Use symbol characters").presence(Presence::NullWhenAbsent))                             \
  F(std::optional<bool>, spaces,                                                                  \
    .doc("Use the space character").presence(Presence::NullWhenAbsent))                           \
  F(std::optional<bool>, exclude_similar_characters,                                              \
    .doc("Leave out easily confused characters").presence(Presence::NullWhenAbsent))              \
  F(std::optional<bool>, strict,                                                                  \
    .doc("Every enabled kind of character occurs at least once").presence(Presence::NullWhenAbsent))
struct TransformPasswordGen {
  CORVANE_RECORD_FIELDS(TRANSFORM_PASSWORD_GEN_FIELDS)
  bool operator==(const TransformPasswordGen&) const = default;
};

}  // namespace corvane::config
