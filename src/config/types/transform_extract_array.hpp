#pragma once
// Settings of the `extract_array` transform: values picked out of every element of an array. The
// only transform record that lets unknown keys pass.

#include <optional>
#include <string>
#include <vector>

#include "config/model/record.hpp"

namespace corvane::config {

#define TRANSFORM_EXTRACT_ARRAY_FIELDS(F)                                                          \
  F(std::optional<std::string>, from,                                                              \
    .presence(Presence::NullWhenAbsent))                                                           \
  F(std::optional<std::vector<std::string>>, paths,                                                \
        .presence(Presence::NullWhenAbsent))                                                       \
  F(std::optional<bool>, flatten,                                                                  \
    .presence(Presence::NullWhenAbsent))                                                           \
  F(std::optional<bool>, dedupe,                                                                   \
    .presence(Presence::NullWhenAbsent))
struct TransformExtractArray {
  CORVANE_RECORD_FIELDS(TRANSFORM_EXTRACT_ARRAY_FIELDS)
  bool operator==(const TransformExtractArray&) const = default;
};

}  // namespace corvane::config
