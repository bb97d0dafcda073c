#include "config/types/between_range.hpp"

namespace corvane::config {

CORVANE_RECORD_INFO(BetweenRange, BETWEEN_RANGE_FIELDS)

}  // namespace corvane::config
