#pragma once
// The SMTP server an e-mail is sent through: the `smtp` key of `email`.

#include <cstdint>
#include <optional>
#include <string>

#include "config/model/record.hpp"

namespace corvane::config {

#define EMAIL_SMTP_FIELDS(F)                                                                       \
  F(std::string, user, .required_setting("email.smtp.user"))                                       \
  F(std::string, pass, .required_setting("email.smtp.pass"))                                       \
  F(std::string, server, .address_setting("email.smtp.server"))                                    \
  F(std::optional<std::uint16_t>, port, .omit_when_absent())                                       \
  F(std::optional<bool>, tls, )
struct EmailSmtp {
  CORVANE_RECORD_FIELDS(EMAIL_SMTP_FIELDS)
  bool operator==(const EmailSmtp&) const = default;
};

}  // namespace corvane::config
