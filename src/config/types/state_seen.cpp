#include "config/types/state_seen.hpp"

namespace corvane::config {

CORVANE_RECORD_INFO(StateSeen, STATE_SEEN_FIELDS)

}  // namespace corvane::config
