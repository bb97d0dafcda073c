#include "config/types/schedule.hpp"

namespace corvane::config {

// Keys of the run-time settings, and any other, are passed over.
CORVANE_RECORD_INFO(Schedule, SCHEDULE_FIELDS, .skip_unknown())

}  // namespace corvane::config
