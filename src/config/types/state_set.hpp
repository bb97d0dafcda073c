/*
 * Declares one record for storing and advancing a state value, with its settings listed once in a
 * macro.
 */
#pragma once
// Settings of the `set` and `advance` state operations.

#include <cstdint>
#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "config/model/record.hpp"

namespace corvane::config {

// `value` is not optional, and a JSON value can itself be null. `expected_version` is optional so
// that 0, which asks that the key does not exist yet, differs from no version condition at all.
#define STATE_SET_FIELDS(F)                                                                        \
  F(std::string, key, .required_setting("state.key"))                                              \
  F(boost::json::value, value, )                                                                   \
  F(std::optional<std::string>, namespace_, .key("namespace")                                      \
    .omit_when_absent())                                                                           \
  F(std::optional<std::string>, ttl, .omit_when_absent())                                          \
  F(std::optional<std::int64_t>, expected_version,                                                 \
    .omit_when_absent())
struct StateSet {
  CORVANE_RECORD_FIELDS(STATE_SET_FIELDS)
  bool operator==(const StateSet&) const = default;
};

}  // namespace corvane::config
