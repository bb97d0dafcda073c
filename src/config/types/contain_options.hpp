#pragma once
// The operand of the `contains` and `not_contains` checks: allowed and disallowed lists, a list
// with a minimum number of matches, or any plain value, tried in that order.

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "config/model/choice.hpp"
#include "config/model/record.hpp"

namespace corvane::config {

#define CONTAINS_ANY_FIELDS(F)                                                                     \
  F(std::optional<std::vector<boost::json::value>>, allowed, )                                     \
  F(std::optional<std::vector<boost::json::value>>, disallowed,)
struct ContainsAny {
  CORVANE_RECORD_FIELDS(CONTAINS_ANY_FIELDS)
  bool operator==(const ContainsAny&) const = default;
};

#define CONTAINS_ADV_FIELDS(F)                                                                     \
  F(std::vector<boost::json::value>, values, )                                                     \
  F(std::uint32_t, at_least, )
struct ContainsAdv {
  CORVANE_RECORD_FIELDS(CONTAINS_ADV_FIELDS)
  bool operator==(const ContainsAdv&) const = default;
};

// Any, Advanced, then Standard (a single value or a list of which one must match).
struct ContainOptions : std::variant<ContainsAny, ContainsAdv, boost::json::value> {
  using variant::variant;
  static constexpr std::string_view choice_name = "ContainOptions";
  static const SchemaDocs schema_docs;
  bool operator==(const ContainOptions&) const = default;
};

}  // namespace corvane::config
