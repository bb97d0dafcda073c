/*
 * Declares the OnlyNew record from a single field list, which the source file uses again to attach
 * the documentation.
 */
#pragma once
// Settings of the dedupe filter of an action: the `only_new` key.

#include <optional>
#include <string>

#include "config/model/record.hpp"

namespace corvane::config {

// `namespace` is a C++ keyword, hence the member `namespace_` with its key given separately. `key`
// is the one field that is not optional.
#define ONLY_NEW_FIELDS(F)                                                                         \
  F(std::optional<std::string>, id,                                                                \
    .omit_when_absent())                                                                           \
  F(std::string, key, .required_setting("only_new.key"))                                           \
  F(std::optional<std::string>, namespace_, .key("namespace")                                      \
    .omit_when_absent())                                                                           \
  F(std::optional<std::string>, ttl, .omit_when_absent())                                          \
  F(std::optional<bool>, skip_when_empty,                                                          \
    .omit_when_absent().reader(read_true_false))
// Equality compares stored values, not their meaning: a record without `skip_when_empty` differs
// from one that says `true`, although both skip.
struct OnlyNew {
  CORVANE_RECORD_FIELDS(ONLY_NEW_FIELDS)
  bool operator==(const OnlyNew&) const = default;
};

}  // namespace corvane::config
