#pragma once
// One file attached to an e-mail: an entry of the `attachments` list of `email`.

#include <optional>
#include <string>

#include "config/model/record.hpp"

namespace corvane::config {

#define EMAIL_ATTACHMENT_FIELDS(F)                                                                 \
  F(std::string, filename, )                                                                       \
  F(std::string, content, )                                                                        \
  F(std::optional<std::string>, content_type,                                                      \
    .omit_when_absent())                                                                           \
  F(std::optional<std::string>, encoding,                                                          \
    .omit_when_absent())
struct EmailAttachment {
  CORVANE_RECORD_FIELDS(EMAIL_ATTACHMENT_FIELDS)
  bool operator==(const EmailAttachment&) const = default;
};

}  // namespace corvane::config
