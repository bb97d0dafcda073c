#include "config/types/email.hpp"

namespace corvane::config {

CORVANE_RECORD_INFO(Email, EMAIL_FIELDS)

}  // namespace corvane::config
