#pragma once
// Settings of the `extract_array` transform: values picked out of every element of an array. The
// only transform record that lets unknown keys pass.

#include <optional>
#include <string>
#include <vector>

#include "config/model/record.hpp"

namespace corvane::config {

#define TRANSFORM_EXTRACT_ARRAY_FIELDS(F)                                                         \
  F(std::optional<std::string>, from,                                                             \
    .doc("The JSON path to the starting array").presence(Presence::NullWhenAbsent))               \
  F(std::optional<std::vector<std::string>>, paths,                                               \
    .doc("Array of JSON paths to extract values from each element")                               \
        .presence(Presence::NullWhenAbsent))                                                      \
  F(std::optional<bool>, flatten,                                                                 \
    .doc("Whether to flatten nested arrays").presence(Presence::NullWhenAbsent))                  \
  F(std::optional<bool>, dedupe,                                                                  \
    .doc("Whether to remove duplicates").presence(Presence::NullWhenAbsent))
struct TransformExtractArray {
  CORVANE_RECORD_FIELDS(TRANSFORM_EXTRACT_ARRAY_FIELDS)
  bool operator==(const TransformExtractArray&) const = default;
};

}  // namespace corvane::config
