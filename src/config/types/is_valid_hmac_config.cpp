#include "config/types/is_valid_hmac_config.hpp"

namespace corvane::config {

CORVANE_RECORD_INFO(IsValidHmacConfig, IS_VALID_HMAC_CONFIG_FIELDS)

}  // namespace corvane::config
