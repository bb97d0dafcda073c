#include "config/types/rate_limit_rule.hpp"

namespace corvane::config {

CORVANE_RECORD_INFO(RateLimitRule, RATE_LIMIT_RULE_FIELDS)

}  // namespace corvane::config
