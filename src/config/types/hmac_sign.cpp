#include "config/types/hmac_sign.hpp"

namespace corvane::config {

CORVANE_RECORD_INFO(HmacSign, HMAC_SIGN_FIELDS)

}  // namespace corvane::config
