#pragma once
// The interface a configuration runs whenever one of its runs fails.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/model/record.hpp"

namespace corvane::config {

// The runner supplies the defaults of the two limits (statuses outside 200-299, 12 a minute).
#define ON_ERROR_FIELDS(F)                                                                         \
  F(std::string, interface, )                                                                      \
  F(std::optional<std::vector<std::uint16_t>>, status, .omit_when_absent())                        \
  F(std::optional<std::uint32_t>, max_per_minute, .omit_when_absent())
struct OnError {
  CORVANE_RECORD_FIELDS(ON_ERROR_FIELDS)
  bool operator==(const OnError&) const = default;
};

}  // namespace corvane::config
