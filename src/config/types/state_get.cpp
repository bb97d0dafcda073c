#include "config/types/state_get.hpp"

namespace corvane::config {

CORVANE_RECORD_INFO(StateGet, STATE_GET_FIELDS)

}  // namespace corvane::config
