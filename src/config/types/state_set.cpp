#include "config/types/state_set.hpp"

namespace corvane::config {

CORVANE_RECORD_INFO(StateSet, STATE_SET_FIELDS)

}  // namespace corvane::config
