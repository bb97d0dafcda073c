#include "config/types/jwt_config.hpp"

namespace corvane::config {

CORVANE_RECORD_INFO(JwtVerifyConfig, JWT_VERIFY_CONFIG_FIELDS)

}  // namespace corvane::config
