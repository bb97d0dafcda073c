#include "config/types/transform_totp.hpp"

namespace corvane::config {

CORVANE_RECORD_INFO(TransformTotp, TRANSFORM_TOTP_FIELDS)

}  // namespace corvane::config
