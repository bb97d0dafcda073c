#include "config/types/email.hpp"

namespace corvane::config {

namespace {

constexpr std::pair<std::string_view, std::string_view> kEmailFieldDocs[] = {
    {"aws_ses", R"md(Send through AWS SES with the engine's AWS credentials instead of SMTP. In practice
it excludes `smtp`: a config sets one or the other.)md"},
    {"smtp", "The SMTP server to send through; left out when `aws_ses` is used."},
    {"from", R"md(Sender address. It must be an address the SMTP server or the SES identity is allowed
to send as.)md"},
    {"reply_to", "Address replies go to, when it differs from `from`."},
    {"to", "Recipient; separate several recipients with commas."},
    {"cc", "Carbon-copy recipients, comma-separated."},
    {"bcc", "Blind-carbon-copy recipients, comma-separated."},
    {"rows", R"md(Batch mode: an interpolation reference (such as `a|Fired|`) that resolves to a JSON
array of row objects. When set, one message is sent per row: the row's string fields
`to`, `subject`, `html`, `text`, `cc` and `bcc` supply that message (build them in the
query that produces the rows), while `from` and `smtp` are shared from the action. A
row's `to`, `cc` and `bcc` may each hold several comma-separated recipients.)md"},
    {"subject", "Subject line; interpolation applies to it."},
    {"header", "Extra raw headers attached to the message."},
    {"html", R"md(HTML body. A message is sent with `html`, `text` or both; both is recommended, since a
mail client that cannot render HTML falls back to the text part.)md"},
    {"text", "Plain-text body."},
    {"params", R"md(Positional values substituted into the body, for templates that use placeholders
instead of interpolation references.)md"},
    {"attachments", R"md(Files to attach. With attachments the message becomes `multipart/mixed`: the
html/text body stays the first part and each attachment follows as a further part.

## Example
```yaml
attachments:
  - filename: report.csv
    content: a|Report::b64|   # Base64 from a b64_encode transform
    content_type: text/csv
```)md"},
};

}  // namespace

CORVANE_RECORD_INFO(Email, EMAIL_FIELDS, .module_name("email").docs(kEmailFieldDocs))

}  // namespace corvane::config
