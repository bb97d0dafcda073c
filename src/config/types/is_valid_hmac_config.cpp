/*
 * Joins the documentation of the HMAC check's options to the field list in the header.
 */
#include "config/types/is_valid_hmac_config.hpp"

namespace corvane::config {

namespace {

constexpr std::string_view kIsValidHmacConfigDoc = "Configuration for the `is_valid_hmac` assertion.";

// The defaults named in these texts are not filled in by the record: with `algorithm` or
// `encoding` unset the member stays empty, and code using it has to apply `sha256` or `hex`
// itself. A changed default therefore needs changing in both places.
constexpr std::pair<std::string_view, std::string_view> kIsValidHmacConfigFieldDocs[] = {
    {"secret", "HMAC secret key. Supports interpolation: `a|env::MY_SECRET|`"},
    {"body", R"md(The message to authenticate. Use `a|raw_body|` for webhook signature
verification so the bytes match exactly what the sender signed.)md"},
    {"algorithm", "Hash algorithm: `sha1`, `sha256` (default), or `sha512`."},
    {"prefix", R"md(Optional prefix to strip from the target value before comparing.
GitHub uses `"sha256="`, Stripe uses `"v1="`.)md"},
    {"encoding", R"md(How the signature in the target value is encoded: `hex` (default) or
`base64`. GitHub, Stripe and Slack send hex; Shopify sends standard
base64 in `X-Shopify-Hmac-Sha256`.)md"},
};

}  // namespace

CORVANE_RECORD_INFO(IsValidHmacConfig,
                    IS_VALID_HMAC_CONFIG_FIELDS, .doc(kIsValidHmacConfigDoc).docs(kIsValidHmacConfigFieldDocs))

}  // namespace corvane::config
