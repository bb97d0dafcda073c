/*
 * Attaches the RunOnConfig field list to its record information, without texts.
 */
#include "config/types/run_condition.hpp"

namespace corvane::config {

CORVANE_RECORD_INFO(RunOnConfig, RUN_ON_CONFIG_FIELDS)

}  // namespace corvane::config
