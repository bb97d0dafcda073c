/*
 * Describes the NetworkPolicy record and the two word enums it uses. The record's summary and
 * field table go to CORVANE_RECORD_INFO with the header's field list, while the enums get their
 * text from the two SchemaDocs objects at the end. The header's word_enum entries hold the
 * addresses of those objects, so they must keep their names and external linkage. No request is
 * judged here: the long text states the rules that the evaluator follows and has to change along
 * with them.
 */
#include "config/types/network_policy.hpp"

namespace corvane::config {

namespace {

// Denies are joined and allows intersected because both can only shrink the set of admitted
// clients, so adding a list to an interface never lets in someone the baseline refuses. Scalars
// follow another rule: the interface's value replaces the config-wide one. For that, "not given"
// must differ from a value equal to the default, which is why the header keeps every setting
// optional. `inherit: false` leaves the baseline out altogether.
constexpr std::string_view kNetworkPolicyDoc = R"md(Network access-control policy.

Set it config-wide (top-level `network:`, a baseline for every interface) and/or per
interface (`interface.network:`, which inherits and **tightens** the config-wide policy).

## Inheritance (tighten-only)

- `deny` lists (ip/geo/asn) **union** across levels: a config-level deny can never be
  weakened by an interface.
- `allow` lists **intersect**: the request must satisfy every level that declares an
  allow list.
- An interface sets `inherit: false` to ignore the config-wide policy entirely (a
  public exception such as a health route).
- Scalar settings (`mode`, `source`, `trusted_proxies`, `on_deny`) are taken from the
  interface when present, otherwise from the config level.

## Evaluation order (per level)

`ip.deny` → `geo.deny` → `asn.deny` → `*.allow` → `rate_limit`

The first rule that rejects wins. In `monitor` mode nothing is blocked; matches are
logged.

## Whose runs

A policy judges the runs of clients on every road, each by its client: an HTTP request, a
WebSocket frame and an MQTT message that run the interface alike, and a rate limit counts
them together. The node's own runs (a schedule's, `corvane cli`'s, an `on_error`
handler's) are no client's and pass it; a client's run whose address is unknown is refused
by an allow list ([whose runs a policy judges](server-limits.md#whose-runs-a-network-policy-judges)).

## Example
```yaml
network:                        # config-wide baseline
  mode: enforce                 # enforce (default) | monitor
  source: client                # client (default) | socket | real_ip
  trusted_proxies:              # validates the XFF chain (anti-spoofing)
    - 10.0.0.0/8
  ip:
    allow:
      - 203.0.113.0/24
      - 2001:db8::/32
    deny:
      - 1.2.3.4
    deny_check: source          # source (default) | all
  geo:
    deny: [RU, KP]
  asn:
    deny: [13335]
  rate_limit:
    per: ip
    requests: 100
    window: 60s
  on_deny:
    status: 403
    body:
      error: forbidden
interfaces:
  admin:
    network:                    # inherits and tightens the baseline
      ip:
        allow:
          - 198.51.100.10
    actions: []                 # the interface's actions, left out here
  health:
    network:
      inherit: false            # public exception
    actions: []
```)md";

// The rate limit is the easiest setting to misread. With 100 requests per 60 s set config-wide and
// two interfaces, one client may send 100 to each, 200 in all. If one of them adds its own limit
// of 20 over the same window, both counters apply there and the smaller one is reached first. The
// `trusted_proxies` text walks the chain from the right because each proxy appends the address it
// saw: the left end is whatever the sender wrote.
constexpr std::pair<std::string_view, std::string_view> kNetworkPolicyFieldDocs[] = {
    {"mode", "`enforce` (default) blocks denied requests; `monitor` logs only."},
    {"inherit", R"md(Interface-level only: when `false`, ignore the config-wide policy for this
interface. Defaults to `true`. Ignored at the config level.)md"},
    {"source", "Which captured IP to treat as authoritative. Defaults to `client`."},
    {"trusted_proxies", R"md(Trusted proxy CIDRs. When set, the client IP is found by walking the
`X-Forwarded-For` chain from the right and skipping these hops, which defeats
header spoofing by clients. Without it `source: client` uses the socket peer
address: an `X-Forwarded-For` header is not believed from an unknown sender.
The chain (every `X-Forwarded-For` line, in order) and `X-Real-IP` are read only
when the socket peer is one of these proxies; an entry that is no address ends
the walk at the proxy that wrote it, which is then the client. An IPv4-mapped
address (`::ffff:a.b.c.d`), as peer, entry or proxy, is the IPv4 address it maps.)md"},
    {"ip", "IP allow/deny rules."},
    {"geo", "Country-level allow/deny rules (requires a GeoIP provider)."},
    {"asn", "ASN allow/deny rules (requires an ASN provider)."},
    {"rate_limit", R"md(Per-source request rate limit.

It is counted for each interface apart: set config-wide, it gives every interface its own
budget of `requests` per client, not one budget for all of them. An interface's own
`rate_limit` counts apart from the config-wide one, and each must let the request through.)md"},
    {"on_deny", "Response to return when a request is denied in `enforce` mode."},
};

}  // namespace

// The defaults named in the texts (`enforce`, `client`, `true`) are not set by the field list,
// which leaves an absent setting absent; they are words here and must be kept in step with the
// evaluator.
CORVANE_RECORD_INFO(NetworkPolicy,
                    NETWORK_POLICY_FIELDS, .doc(kNetworkPolicyDoc).docs(kNetworkPolicyFieldDocs))

const SchemaDocs network_mode_schema{
    "",
    "Operating mode for a [`NetworkPolicy`]. Defaults to `enforce`.",
    {R"md(Block requests that fail any rule, returning the `on_deny` response. Default.)md",
     R"md(Never block. Evaluate every rule and log what *would* have been blocked.
Use this to validate a policy against live traffic before enforcing it
(equivalent to a WAF "count"/"log-only" mode).)md"}};

// The three closing texts carry no words of their own, so position alone ties them to the header's
// list: `client`, `socket`, `real_ip`. The same holds for the two texts of the mode above,
// `enforce` and then `monitor`. A new enumerator needs its word and its text at the same position.
// The external linkage comes from the header's extern declaration; without it, a const object at
// namespace scope would be private to this file.
const SchemaDocs ip_filter_source_schema{
    "",
    R"md(Which IP field from the incoming request is used as the authoritative source
when evaluating `allow` and `deny` rules in an [`IpRule`].

Defaults to `client` when not specified.)md",
    {R"md(Client address behind trusted proxies: the X-Forwarded-For chain walked from the right
past the `trusted_proxies` hops; the socket peer when no proxies are trusted. Default.)md",
     "Raw TCP socket peer address (reliable when no proxy is involved).",
     R"md(X-Real-IP header value, falling back to `client` if not present. Read only
from a socket peer named in `trusted_proxies`; from any other peer the source is
`client`.)md"}};

}  // namespace corvane::config
