#include "config/types/command_run.hpp"

namespace corvane::config {

CORVANE_RECORD_INFO(CommandRun, COMMAND_RUN_FIELDS)

}  // namespace corvane::config
