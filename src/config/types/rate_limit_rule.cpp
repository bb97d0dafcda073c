/*
 * Documents the rate limit rule and the scope it buckets by, and binds the rule's texts to its
 * field list.
 */
#include "config/types/rate_limit_rule.hpp"

namespace corvane::config {

namespace {

// Adjacent literals are joined with nothing between them, so the first keeps its trailing space.
constexpr std::string_view kRateLimitRuleDoc =
    "Per-identifier request rate limit using a fixed window: it opens at an identifier's first "
    "request and allows `requests` until it ends.";

constexpr std::pair<std::string_view, std::string_view> kRateLimitRuleFieldDocs[] = {
    {"per", "What to bucket requests by. Defaults to `ip`."},
    {"requests", "Maximum requests permitted per `window`."},
    {"window", R"md(Window length as a duration string (e.g. "60s", "1m", "1h"). Defaults to "60s".)md"},
    {"burst", R"md(Optional short-term burst allowance above `requests`. Reserved for the
token-bucket backend; ignored by the fixed-window default.)md"},
};

}  // namespace

// The scope texts defined after this have external linkage through the header's `extern`
// declaration; `word_enum` there stores their address.
CORVANE_RECORD_INFO(RateLimitRule,
                    RATE_LIMIT_RULE_FIELDS, .doc(kRateLimitRuleDoc).docs(kRateLimitRuleFieldDocs))

const SchemaDocs rate_limit_scope_schema{
    "",
    "Identifier a [`RateLimitRule`] buckets requests by. Defaults to `ip`.",
    {"Bucket by the policy's resolved `source` IP address. Default."}};

}  // namespace corvane::config
