#pragma once
// Run conditions: the actions of the same interface whose completion, success or failure an action
// waits for (`depends_on`, `run_when_succeeded`, `run_when_failed`).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/model/choice.hpp"
#include "config/model/record.hpp"

namespace corvane::config {

// `at_least` is compared with the listed actions when the interface is compiled, not here.
#define RUN_ON_CONFIG_FIELDS(F)                                                                    \
  F(std::optional<std::uint32_t>, at_least, .omit_when_absent())                                   \
  F(std::vector<std::string>, actions, )                                                           \
  F(std::optional<std::uint16_t>, http_code_on_error, )
struct RunOnConfig {
  CORVANE_RECORD_FIELDS(RUN_ON_CONFIG_FIELDS)
  bool operator==(const RunOnConfig&) const = default;
};

// A plain list of action names (all of them), or a record with a threshold.
struct RunCondition : std::variant<std::vector<std::string>, RunOnConfig> {
  using variant::variant;
  static constexpr std::string_view choice_name = "RunCondition";
  bool operator==(const RunCondition&) const = default;
};

}  // namespace corvane::config
