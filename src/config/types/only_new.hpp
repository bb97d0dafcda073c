#pragma once
// Settings of the dedupe filter of an action: the `only_new` key.

#include <optional>
#include <string>

#include "config/model/record.hpp"

namespace corvane::config {

#define ONLY_NEW_FIELDS(F)                                                                         \
  F(std::optional<std::string>, id,                                                                \
    .omit_when_absent().doc("Query expression selecting each record's identity; .id when absent")) \
  F(std::string, key, .doc("Names the dedupe set that remembers the identities"))                  \
  F(std::optional<std::string>, namespace_, .key("namespace")                                      \
    .omit_when_absent().doc("Namespace of the dedupe set; the configuration's name when absent"))  \
  F(std::optional<std::string>, ttl, .omit_when_absent()                                           \
    .doc("How long an identity stays remembered, such as 30d"))                                    \
  F(std::optional<bool>, skip_when_empty,                                                          \
    .omit_when_absent()                                                                            \
    .doc("Skip the action and its dependants when no record is new; true when absent"))
struct OnlyNew {
  CORVANE_RECORD_FIELDS(ONLY_NEW_FIELDS)
  bool operator==(const OnlyNew&) const = default;
};

}  // namespace corvane::config
