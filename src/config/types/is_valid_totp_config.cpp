#include "config/types/is_valid_totp_config.hpp"

namespace corvane::config {

CORVANE_RECORD_INFO(IsValidTotpConfig, IS_VALID_TOTP_CONFIG_FIELDS)

}  // namespace corvane::config
