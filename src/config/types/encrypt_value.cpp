#include "config/types/encrypt_value.hpp"

namespace corvane::config {

CORVANE_RECORD_INFO(EncryptValue, ENCRYPT_VALUE_FIELDS)
CORVANE_RECORD_INFO(DecryptValue, DECRYPT_VALUE_FIELDS)

}  // namespace corvane::config
