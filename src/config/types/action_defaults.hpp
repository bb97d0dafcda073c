#pragma once
// Defaults an interface hands to each of its actions; an action's own setting always wins.

#include <optional>

#include "config/model/record.hpp"
#include "config/types/status_matcher.hpp"

namespace corvane::config {

#define ACTION_DEFAULTS_FIELDS(F)                                                                  \
  F(std::optional<StatusExpectation>, expect_status, .omit_when_absent())
struct ActionDefaults {
  CORVANE_RECORD_FIELDS(ACTION_DEFAULTS_FIELDS)
  bool operator==(const ActionDefaults&) const = default;
};

}  // namespace corvane::config
