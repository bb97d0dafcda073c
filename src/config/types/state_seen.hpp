#pragma once
// Settings of the `seen` state operation: check an id against a dedupe set and add it.

#include <optional>
#include <string>

#include "config/model/record.hpp"

namespace corvane::config {

#define STATE_SEEN_FIELDS(F)                                                                       \
  F(std::string, key, .doc("Names the dedupe set, such as the trigger that feeds it"))             \
  F(std::string, id, .doc("The id to check and record"))                                           \
  F(std::optional<std::string>, namespace_, .key("namespace")                                      \
    .omit_when_absent().doc("Namespace of the dedupe set; the configuration's name when absent"))  \
  F(std::optional<std::string>, ttl,                                                               \
    .omit_when_absent().doc("Time to live of the dedupe set, such as 7d"))
struct StateSeen {
  CORVANE_RECORD_FIELDS(STATE_SEEN_FIELDS)
  bool operator==(const StateSeen&) const = default;
};

}  // namespace corvane::config
