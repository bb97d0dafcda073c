#pragma once
// Settings of the `replace_values` transform: plain find-and-replace and regular-expression group
// replacement in the text at a path (or under a key of each object of a list there).

#include <optional>
#include <string>
#include <vector>

#include "config/model/record.hpp"

namespace corvane::config {

#define TRANSFORM_REPLACE_VALUES_FIELDS(F)                                                        \
  F(std::string, target_value, .doc("Path of the value to change"))                               \
  F(std::optional<std::string>, target_key,                                                       \
    .doc("Key changed in each object of the list at the path")                                    \
        .presence(Presence::NullWhenAbsent))                                                      \
  F(std::optional<std::string>, find_str,                                                         \
    .doc("Text to find").presence(Presence::NullWhenAbsent))                                      \
  F(std::optional<std::string>, new_str,                                                          \
    .doc("Replacement for each occurrence of find_str").presence(Presence::NullWhenAbsent))       \
  F(std::optional<std::string>, regex,                                                            \
    .doc("Regular expression whose capture groups are replaced")                                  \
        .presence(Presence::NullWhenAbsent))                                                      \
  F(std::optional<std::vector<std::string>>, values,                                              \
    .doc("Replacement texts for the capture groups, in group order")                              \
        .presence(Presence::NullWhenAbsent))
struct TransformReplaceValues {
  CORVANE_RECORD_FIELDS(TRANSFORM_REPLACE_VALUES_FIELDS)
  bool operator==(const TransformReplaceValues&) const = default;
};

}  // namespace corvane::config
