#pragma once
// One file attached to an e-mail: an entry of the `attachments` list of `email`.

#include <optional>
#include <string>

#include "config/model/record.hpp"

namespace corvane::config {

#define EMAIL_ATTACHMENT_FIELDS(F)                                                                 \
  F(std::string, filename, .doc("The file name shown to the recipient"))                           \
  F(std::string, content, .doc("The file's contents, encoded as encoding says"))                   \
  F(std::optional<std::string>, content_type,                                                      \
    .omit_when_absent().doc("MIME type of the attachment; application/octet-stream when absent"))  \
  F(std::optional<std::string>, encoding,                                                          \
    .omit_when_absent().doc("How content is encoded: base64 or utf8; base64 when absent"))
struct EmailAttachment {
  CORVANE_RECORD_FIELDS(EMAIL_ATTACHMENT_FIELDS)
  bool operator==(const EmailAttachment&) const = default;
};

}  // namespace corvane::config
