#include "config/types/action_defaults.hpp"

namespace corvane::config {

CORVANE_RECORD_INFO(ActionDefaults, ACTION_DEFAULTS_FIELDS)

}  // namespace corvane::config
