#include "config/types/code_config.hpp"

namespace corvane::config {

CORVANE_RECORD_INFO(CodeConfig, CODE_CONFIG_FIELDS)

}  // namespace corvane::config
