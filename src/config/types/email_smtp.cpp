#include "config/types/email_smtp.hpp"

namespace corvane::config {

CORVANE_RECORD_INFO(EmailSmtp, EMAIL_SMTP_FIELDS, .module_name("email"))

}  // namespace corvane::config
