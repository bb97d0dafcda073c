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
  F(std::optional<bool>, aws_ses, )                                                                \
  F(std::optional<EmailSmtp>, smtp, )                                                              \
  F(std::string, from, .example(R"("no-reply@example.com")").required_setting("email.from"))       \
  F(std::optional<std::string>, reply_to, .resolution(Resolution::Never))                          \
  F(std::string, to, .resolution(Resolution::Never).example(R"("a|body::email|")")                 \
    .example(R"("alice@example.com, bob@example.com")"))                                           \
  F(std::optional<std::string>, cc, .resolution(Resolution::Never))                                \
  F(std::optional<std::string>, bcc, .resolution(Resolution::Never))                               \
  F(std::optional<std::string>, rows, .resolution(Resolution::Never))                              \
  F(std::string, subject, .resolution(Resolution::Never))                                          \
  F(std::optional<std::string>, header, )                                                          \
  F(std::optional<std::string>, html, .resolution(Resolution::Never))                              \
  F(std::optional<std::string>, text, .resolution(Resolution::Never))                              \
  F(std::optional<std::vector<std::string>>, params, )                                             \
  F(std::optional<std::vector<EmailAttachment>>, attachments, .omit_when_absent())                 \
  F(std::optional<std::string>, success_message, )                                                 \
  F(std::optional<std::string>, error_message, )
struct Email {
  CORVANE_RECORD_FIELDS(EMAIL_FIELDS)
  bool operator==(const Email&) const = default;
};

}  // namespace corvane::config
