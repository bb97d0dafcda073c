#include "config/types/email_smtp.hpp"

namespace corvane::config {

CORVANE_RECORD_INFO(EmailSmtp, EMAIL_SMTP_FIELDS)

}  // namespace corvane::config
