#pragma once
// Settings of one e-mail send: the `email` key of an action.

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
  F(std::string, from, .example(R"("no-reply@example.com")"))                                      \
  F(std::optional<std::string>, reply_to, )                                                        \
  F(std::string, to, .example(R"("a|body::email|")")                                               \
    .example(R"("alice@example.com, bob@example.com")"))                                           \
  F(std::optional<std::string>, cc, )                                                              \
  F(std::optional<std::string>, bcc, )                                                             \
  F(std::optional<std::string>, rows, )                                                            \
  F(std::string, subject, )                                                                        \
  F(std::optional<std::string>, header, )                                                          \
  F(std::optional<std::string>, html, )                                                            \
  F(std::optional<std::string>, text, )                                                            \
  F(std::optional<std::vector<std::string>>, params, )                                             \
  F(std::optional<std::vector<EmailAttachment>>, attachments, .omit_when_absent())                 \
  F(std::optional<std::string>, success_message, )                                                 \
  F(std::optional<std::string>, error_message, )
struct Email {
  CORVANE_RECORD_FIELDS(EMAIL_FIELDS)
  bool operator==(const Email&) const = default;
};

}  // namespace corvane::config
