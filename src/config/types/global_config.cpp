#include "config/types/global_config.hpp"

namespace corvane::config {

CORVANE_RECORD_INFO(GlobalConfig, GLOBAL_CONFIG_FIELDS)

}  // namespace corvane::config
