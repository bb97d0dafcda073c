#pragma once
// The SMTP server an e-mail is sent through: the `smtp` key of `email`.

#include <cstdint>
#include <optional>
#include <string>

#include "config/model/record.hpp"

namespace corvane::config {

#define EMAIL_SMTP_FIELDS(F)                                                                       \
  F(std::string, user, .doc("Account name of the SMTP login"))                                     \
  F(std::string, pass, .doc("Password of the SMTP login"))                                         \
  F(std::string, server, .doc("Address of the SMTP server"))                                       \
  F(std::optional<std::uint16_t>, port, .omit_when_absent().doc("Port of the SMTP server"))        \
  F(std::optional<bool>, tls, .doc("Whether to use TLS"))
struct EmailSmtp {
  CORVANE_RECORD_FIELDS(EMAIL_SMTP_FIELDS)
  bool operator==(const EmailSmtp&) const = default;
};

}  // namespace corvane::config
