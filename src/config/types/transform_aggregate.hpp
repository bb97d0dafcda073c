#pragma once
// Settings of the `aggregate` transform: an array reduced to sums, averages, minima, maxima and a
// count, optionally per group. Every key is optional; an empty list is given, not absent.

#include <optional>
#include <string>
#include <vector>

#include "config/model/record.hpp"

namespace corvane::config {

#define TRANSFORM_AGGREGATE_FIELDS(F)                                                             \
  F(std::optional<std::string>, over,                                                             \
    .doc("Path of the array to aggregate").presence(Presence::NullWhenAbsent))                    \
  F(std::optional<std::string>, key,                                                              \
    .doc("Field that receives the summary").presence(Presence::NullWhenAbsent))                   \
  F(std::optional<std::vector<std::string>>, sum,                                                 \
    .doc("Row fields whose values are summed").presence(Presence::NullWhenAbsent))                \
  F(std::optional<std::vector<std::string>>, avg,                                                 \
    .doc("Row fields whose values are averaged").presence(Presence::NullWhenAbsent))              \
  F(std::optional<std::vector<std::string>>, min,                                                 \
    .doc("Row fields whose minimum is taken").presence(Presence::NullWhenAbsent))                 \
  F(std::optional<std::vector<std::string>>, max,                                                 \
    .doc("Row fields whose maximum is taken").presence(Presence::NullWhenAbsent))                 \
  F(std::optional<bool>, count,                                                                   \
    .doc("Whether the summary holds a row count").presence(Presence::NullWhenAbsent))             \
  F(std::optional<std::vector<std::string>>, group_by,                                            \
    .doc("Row fields whose values group the rows").presence(Presence::NullWhenAbsent))
struct TransformAggregate {
  CORVANE_RECORD_FIELDS(TRANSFORM_AGGREGATE_FIELDS)
  bool operator==(const TransformAggregate&) const = default;
};

}  // namespace corvane::config
