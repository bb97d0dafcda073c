/*
 * Defines the run-log entry's record info, with no documentation texts attached.
 */
#include "config/types/interface_log.hpp"

namespace corvane::config {

CORVANE_RECORD_INFO(InterfaceLog, INTERFACE_LOG_FIELDS)

}  // namespace corvane::config
