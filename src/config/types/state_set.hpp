#pragma once
// Settings of the `set` and `advance` state operations.

#include <cstdint>
#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "config/model/record.hpp"

namespace corvane::config {

#define STATE_SET_FIELDS(F)                                                                        \
  F(std::string, key, .doc("The state key"))                                                       \
  F(boost::json::value, value, .doc("The value to store"))                                         \
  F(std::optional<std::string>, namespace_, .key("namespace")                                      \
    .omit_when_absent().doc("Namespace of the key; the configuration's name when absent"))         \
  F(std::optional<std::string>, ttl, .omit_when_absent()                                           \
    .doc("Time to live such as 1h or 7d; no expiry when absent"))                                  \
  F(std::optional<std::int64_t>, expected_version,                                                 \
    .omit_when_absent().doc("Write only when the stored version equals it; 0 requires a new key"))
struct StateSet {
  CORVANE_RECORD_FIELDS(STATE_SET_FIELDS)
  bool operator==(const StateSet&) const = default;
};

}  // namespace corvane::config
