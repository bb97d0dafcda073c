#pragma once
// Conditional input of an action: candidate inputs, each chosen when its tests pass.

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/model/choice.hpp"
#include "config/model/record.hpp"
#include "config/types/test.hpp"

namespace corvane::config {

#define CONDITIONAL_INPUT_CONFIG_FIELDS(F)                                                         \
  F(std::string, input, )                                                                          \
  F(std::vector<Test>, tests, )
struct ConditionalInputConfig {
  CORVANE_RECORD_FIELDS(CONDITIONAL_INPUT_CONFIG_FIELDS)
  bool operator==(const ConditionalInputConfig&) const = default;
};

// A list of candidate inputs tried in order, or candidates with the tests that choose them.
struct ConditionalInput
    : std::variant<std::vector<std::string>, std::vector<ConditionalInputConfig>> {
  using variant::variant;
  static constexpr std::string_view choice_name = "ConditionalInput";
  bool operator==(const ConditionalInput&) const = default;
};

}  // namespace corvane::config
