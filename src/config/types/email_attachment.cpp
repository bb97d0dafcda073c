#include "config/types/email_attachment.hpp"

namespace corvane::config {

CORVANE_RECORD_INFO(EmailAttachment, EMAIL_ATTACHMENT_FIELDS)

}  // namespace corvane::config
