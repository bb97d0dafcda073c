#pragma once
// Settings of one e-mail send: the `email` key of an action. The message fields are resolved by
// the e-mail action itself, once, with the action's `params`; the action's resolution passes them
// over, since a second evaluation would run markers that arrived inside request data.

#include <optional>
#include <string>
#include <vector>

#include "config/model/record.hpp"
#include "config/types/email_attachment.hpp"
#include "config/types/email_smtp.hpp"

namespace corvane::config {

#define EMAIL_FIELDS(F)                                                                            \
  F(std::optional<bool>, aws_ses, .doc("Send through AWS SES instead of SMTP"))                    \
  F(std::optional<EmailSmtp>, smtp, .doc("The SMTP server to send through"))                       \
  F(std::string, from, .doc("Sender address"))                                                     \
  F(std::optional<std::string>, reply_to,                                                          \
    .resolution(Resolution::Never).doc("Address for replies"))                                     \
  F(std::string, to, .resolution(Resolution::Never).doc("Recipients, comma-separated"))            \
  F(std::optional<std::string>, cc,                                                                \
    .resolution(Resolution::Never).doc("Carbon-copy recipients, comma-separated"))                 \
  F(std::optional<std::string>, bcc,                                                               \
    .resolution(Resolution::Never).doc("Blind-copy recipients, comma-separated"))                  \
  F(std::optional<std::string>, rows, .resolution(Resolution::Never)                               \
    .doc("Batch mode: a reference to a list of rows, one e-mail per row"))                         \
  F(std::string, subject, .resolution(Resolution::Never).doc("Subject line"))                      \
  F(std::optional<std::string>, header, .doc("Extra raw headers of the message"))                  \
  F(std::optional<std::string>, html, .resolution(Resolution::Never).doc("HTML body"))             \
  F(std::optional<std::string>, text, .resolution(Resolution::Never).doc("Plain-text body"))       \
  F(std::optional<std::vector<std::string>>, params,                                               \
    .doc("Positional values substituted into the body"))                                           \
  F(std::optional<std::vector<EmailAttachment>>, attachments, .omit_when_absent()                  \
    .doc("Files to attach"))                                                                       \
  F(std::optional<std::string>, success_message, .doc("Message text on success"))                  \
  F(std::optional<std::string>, error_message, .doc("Message text on failure"))
struct Email {
  CORVANE_RECORD_FIELDS(EMAIL_FIELDS)
  bool operator==(const Email&) const = default;
};

}  // namespace corvane::config
