/*
 * Describes the three rule records of a network policy, for addresses, countries and autonomous
 * systems, and the enum that sets the reach of the address deny list. Each record follows the same
 * pattern: a summary, a table of field texts, then a CORVANE_RECORD_INFO call that joins them to
 * the header's field list. The unnamed namespace is closed before each call and opened again for
 * the next record's constants.
 */
#include "config/types/network_rules.hpp"

namespace corvane::config {

namespace {

// The prefix lengths in the example follow from the mapped form: its first 96 bits are fixed and
// the IPv4 address fills the last 32, so /120 becomes 120 - 96 = /24.
constexpr std::string_view kIpRuleDoc = R"md(IP-based allow/deny rule. Single addresses or CIDR ranges; IPv4 and IPv6.

Within a single level, rules evaluate as: `deny` match → block;
else `allow` present and no match → block; else pass.

An IPv4 client that a listener bound to `::` sees as `::ffff:a.b.c.d` is judged
as `a.b.c.d`, and an entry written in that mapped form (`::ffff:10.77.0.0/120`)
names the IPv4 address or range it maps (`10.77.0.0/24`).)md";

// Deny is tested before allow, so an address on both lists is blocked.
constexpr std::pair<std::string_view, std::string_view> kIpRuleFieldDocs[] = {
    {"allow", R"md(Allowed IPs / CIDR ranges. If set, only matching requests pass (evaluated
against the policy `source` IP). Across levels these intersect.)md"},
    {"deny", R"md(Blocked IPs / CIDR ranges. Matching requests are denied. Across levels these
union (a config-level deny always applies). `deny_check` controls scope.)md"},
    {"deny_check", R"md(Which IPs are checked against `deny`: `source` (default) checks only the
resolved source IP; `all` checks every IP in the request chain.)md"},
};

}  // namespace

CORVANE_RECORD_INFO(IpRule, IP_RULE_FIELDS, .doc(kIpRuleDoc).docs(kIpRuleFieldDocs))
namespace {

constexpr std::string_view kGeoRuleDoc = R"md(Country-level (GeoIP) allow/deny rule. Requires a configured GeoIP provider.
Country codes are ISO 3166-1 alpha-2 (e.g. "US", "GB"), case-insensitive.)md";

// `require_resolution` matters when the lookup yields no country, since neither list can then be
// matched. By default the rule is skipped, so even a request facing an allow list passes it;
// `true` turns that case into a block.
constexpr std::pair<std::string_view, std::string_view> kGeoRuleFieldDocs[] = {
    {"allow", R"md(Allowed country codes. If set, only requests resolving to one of these pass.)md"},
    {"deny", "Denied country codes. Requests resolving to one of these are blocked."},
    {"require_resolution", R"md(When the country cannot be resolved: `true` blocks (fail-closed), `false`
(default) skips the rule (fail-open).)md"},
};

}  // namespace

CORVANE_RECORD_INFO(GeoRule, GEO_RULE_FIELDS, .doc(kGeoRuleDoc).docs(kGeoRuleFieldDocs))
namespace {

constexpr std::string_view kAsnRuleDoc = R"md(Autonomous System Number allow/deny rule. Requires a configured ASN provider.)md";

// The same three settings as for countries, with numbers in place of codes, so a change in the
// meaning of `require_resolution` concerns both tables.
constexpr std::pair<std::string_view, std::string_view> kAsnRuleFieldDocs[] = {
    {"allow", "Allowed ASNs. If set, only requests resolving to one of these pass."},
    {"deny", "Denied ASNs. Requests resolving to one of these are blocked."},
    {"require_resolution", R"md(When the ASN cannot be resolved: `true` blocks, `false` (default) skips.)md"},
};

}  // namespace

CORVANE_RECORD_INFO(AsnRule, ASN_RULE_FIELDS, .doc(kAsnRuleDoc).docs(kAsnRuleFieldDocs))

const SchemaDocs deny_check_mode_schema{
    "",
    R"md(Controls which IPs are checked against the `deny` list.

Defaults to `source` when not specified.)md",
    {"Only check the configured `source` IP against the deny list. Default.",
     R"md(Check deny rules against every IP in the full chain: client, socket,
X-Real-IP, and all X-Forwarded-For hops. Useful for blocking known bad
actors even when they route through proxies.)md"}};

}  // namespace corvane::config
