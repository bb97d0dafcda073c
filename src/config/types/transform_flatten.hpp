#pragma once
// Settings of the `flatten` transform: nested objects joined into one level.

#include <optional>
#include <string>

#include "config/model/record.hpp"

namespace corvane::config {

#define TRANSFORM_FLATTEN_FIELDS(F)                                                               \
  F(std::string, key_separator, .doc("Text that joins the keys of successive levels"))            \
  F(std::optional<std::string>, prefix,                                                           \
    .doc("Text each flattened key begins with").presence(Presence::NullWhenAbsent))               \
  F(std::optional<std::string>, target,                                                           \
    .doc("JSON path of the values to flatten; default: the whole data")                           \
        .presence(Presence::NullWhenAbsent))
struct TransformFlatten {
  CORVANE_RECORD_FIELDS(TRANSFORM_FLATTEN_FIELDS)
  bool operator==(const TransformFlatten&) const = default;
};

}  // namespace corvane::config
