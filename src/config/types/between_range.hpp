#pragma once
// The inclusive range of the `is_between` check. The bounds are not compared with each other.

#include "config/model/record.hpp"

namespace corvane::config {

#define BETWEEN_RANGE_FIELDS(F)                                                                    \
  F(double, min, )                                                                                 \
  F(double, max, )
struct BetweenRange {
  CORVANE_RECORD_FIELDS(BETWEEN_RANGE_FIELDS)
  bool operator==(const BetweenRange&) const = default;
};

}  // namespace corvane::config
