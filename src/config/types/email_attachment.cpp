#include "config/types/email_attachment.hpp"

namespace corvane::config {

namespace {

constexpr std::string_view kEmailAttachmentDoc = "One file attached to an outgoing e-mail.";

constexpr std::pair<std::string_view, std::string_view> kEmailAttachmentFieldDocs[] = {
    {"filename", "File name shown to the recipient."},
    {"content", R"md(The file contents, Base64 by default. Paired with the `b64_encode` post-transform,
this is also what makes binary files (PDF, images) work. With `encoding: utf8` a plain
string (CSV, JSON, text) is attached directly.)md"},
    {"content_type", R"md(MIME type, such as `text/csv` or `application/pdf`. Default
`application/octet-stream`.)md"},
    {"encoding", R"md(How `content` is encoded: "base64" (the default) or "utf8".)md"},
};

}  // namespace

CORVANE_RECORD_INFO(EmailAttachment,
                    EMAIL_ATTACHMENT_FIELDS, .module_name("email").doc(kEmailAttachmentDoc).docs(kEmailAttachmentFieldDocs))

}  // namespace corvane::config
