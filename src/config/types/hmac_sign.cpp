#include "config/types/hmac_sign.hpp"

namespace corvane::config {

namespace {

constexpr std::string_view kHmacSignDoc = R"md(Parameters of the `hmac` post-transform (signing).

## Example
```yaml
hmac:
  key: signature
  data: a|BuildPayload::body|
  secret: a|Subscriber::secret|
  algorithm: sha256
  encoding: hex
```)md";

constexpr std::pair<std::string_view, std::string_view> kHmacSignFieldDocs[] = {
    {"key", "Output key the computed digest is written to."},
    {"data", "The message to sign; template markers are interpolated."},
    {"secret", R"md(The signing secret; template markers are interpolated, so it can be a hosted
variable (`a|cx_var::NAME|`) or a per-recipient secret from an earlier action's result.)md"},
    {"algorithm", "Hash algorithm: `sha1`, `sha256` or `sha512`. Default `sha256`."},
    {"encoding", "Digest encoding: `hex` or `base64`. Default `hex`."},
};

}  // namespace

CORVANE_RECORD_INFO(HmacSign, HMAC_SIGN_FIELDS, .doc(kHmacSignDoc).docs(kHmacSignFieldDocs))

}  // namespace corvane::config
