#pragma once
// Settings of the `replace_values` transform: plain find-and-replace and regular-expression group
// replacement in the text at a path (or under a key of each object of a list there).

#include <optional>
#include <string>
#include <vector>

#include "config/model/record.hpp"

namespace corvane::config {

#define TRANSFORM_REPLACE_VALUES_FIELDS(F)                                                         \
  F(std::string, target_value, )                                                                   \
  F(std::optional<std::string>, target_key,                                                        \
        .presence(Presence::NullWhenAbsent))                                                       \
  F(std::optional<std::string>, find_str,                                                          \
    .presence(Presence::NullWhenAbsent))                                                           \
  F(std::optional<std::string>, new_str,                                                           \
    .presence(Presence::NullWhenAbsent))                                                           \
  F(std::optional<std::string>, regex,                                                             \
        .presence(Presence::NullWhenAbsent))                                                       \
  F(std::optional<std::vector<std::string>>, values,                                               \
        .presence(Presence::NullWhenAbsent))
struct TransformReplaceValues {
  CORVANE_RECORD_FIELDS(TRANSFORM_REPLACE_VALUES_FIELDS)
  bool operator==(const TransformReplaceValues&) const = default;
};

}  // namespace corvane::config
