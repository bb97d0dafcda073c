#pragma once
// Settings of the `seen` state operation: check an id against a dedupe set and add it.

#include <optional>
#include <string>

#include "config/model/record.hpp"

namespace corvane::config {

#define STATE_SEEN_FIELDS(F)                                                                       \
  F(std::string, key, .required_setting("state.seen.key"))                                         \
  F(std::string, id, .required_setting("state.seen.id"))                                           \
  F(std::optional<std::string>, namespace_, .key("namespace")                                      \
    .omit_when_absent())                                                                           \
  F(std::optional<std::string>, ttl,                                                               \
    .omit_when_absent())
struct StateSeen {
  CORVANE_RECORD_FIELDS(STATE_SEEN_FIELDS)
  bool operator==(const StateSeen&) const = default;
};

}  // namespace corvane::config
