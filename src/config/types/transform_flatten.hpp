#pragma once
// Settings of the `flatten` transform: nested objects joined into one level.

#include <optional>
#include <string>

#include "config/model/record.hpp"

namespace corvane::config {

// The schema of this record carries no descriptions: editors show the key names alone.
#define TRANSFORM_FLATTEN_FIELDS(F)                                                                \
  F(std::string, key_separator, )                                                                  \
  F(std::optional<std::string>, prefix, .presence(Presence::NullWhenAbsent))                       \
  F(std::optional<std::string>, target, .presence(Presence::NullWhenAbsent))
struct TransformFlatten {
  CORVANE_RECORD_FIELDS(TRANSFORM_FLATTEN_FIELDS)
  bool operator==(const TransformFlatten&) const = default;
};

}  // namespace corvane::config
