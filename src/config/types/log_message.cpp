/*
 * Gives LogMessage its record info from the header's field list, without descriptive text.
 */
#include "config/types/log_message.hpp"

namespace corvane::config {

CORVANE_RECORD_INFO(LogMessage, LOG_MESSAGE_FIELDS)

}  // namespace corvane::config
