/*
 * Declares one record for reading and deleting a state key, with its settings listed once in a
 * macro.
 */
#pragma once
// Settings of the `get` and `delete` state operations.

#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "config/model/record.hpp"

namespace corvane::config {

// `namespace` and `default` are C++ keywords, hence the trailing underscore of the members and the
// `.key` with the document's spelling. The type of `default_` can hold a JSON null apart from an
// absent value.
#define STATE_GET_FIELDS(F)                                                                        \
  F(std::string, key, .required_setting("state.key"))                                              \
  F(std::optional<std::string>, namespace_, .key("namespace")                                      \
    .omit_when_absent())                                                                           \
  F(std::optional<boost::json::value>, default_, .key("default")                                   \
    .omit_when_absent())
struct StateGet {
  CORVANE_RECORD_FIELDS(STATE_GET_FIELDS)
  bool operator==(const StateGet&) const = default;
};

}  // namespace corvane::config
