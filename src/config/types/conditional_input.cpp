#include "config/types/conditional_input.hpp"

namespace corvane::config {

CORVANE_RECORD_INFO(ConditionalInputConfig, CONDITIONAL_INPUT_CONFIG_FIELDS)

}  // namespace corvane::config
