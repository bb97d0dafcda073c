/*
 * Builds the TransformAggregate struct from one list of keys, which the matching .cpp expands
 * again to attach documentation. The macro therefore has to stay defined after the struct.
 */
#pragma once
// Settings of the `aggregate` transform: an array reduced to sums, averages, minima, maxima and a
// count, optionally per group. Every key is optional; an empty list is given, not absent.

#include <optional>
#include <string>
#include <vector>

#include "config/model/record.hpp"

namespace corvane::config {

// All keys here are marked NullWhenAbsent, unlike most of the keys in Transform, which are
// omitted. count has three states, and absent is not the same as false: it is documented to
// include the count only when no other operation is given. With no keys set a count is expected,
// with only sum set it is not, so reading count with a default of false would lose that case.
#define TRANSFORM_AGGREGATE_FIELDS(F)                                                              \
  F(std::optional<std::string>, over,                                                              \
    .presence(Presence::NullWhenAbsent))                                                           \
  F(std::optional<std::string>, key,                                                               \
    .presence(Presence::NullWhenAbsent))                                                           \
  F(std::optional<std::vector<std::string>>, sum,                                                  \
    .presence(Presence::NullWhenAbsent))                                                           \
  F(std::optional<std::vector<std::string>>, avg,                                                  \
    .presence(Presence::NullWhenAbsent))                                                           \
  F(std::optional<std::vector<std::string>>, min,                                                  \
    .presence(Presence::NullWhenAbsent))                                                           \
  F(std::optional<std::vector<std::string>>, max,                                                  \
    .presence(Presence::NullWhenAbsent))                                                           \
  F(std::optional<bool>, count,                                                                    \
    .presence(Presence::NullWhenAbsent))                                                           \
  F(std::optional<std::vector<std::string>>, group_by,                                             \
    .presence(Presence::NullWhenAbsent))
// With sum unset the optional is empty; with sum given as [] it holds an empty vector, and the two
// compare unequal.
struct TransformAggregate {
  CORVANE_RECORD_FIELDS(TRANSFORM_AGGREGATE_FIELDS)
  bool operator==(const TransformAggregate&) const = default;
};

}  // namespace corvane::config
