#include "config/types/custom_log.hpp"

namespace corvane::config {

CORVANE_RECORD_INFO(CustomLog, CUSTOM_LOG_FIELDS)

}  // namespace corvane::config
