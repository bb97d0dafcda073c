#pragma once
// The network access policy of a configuration or of one interface.

#include <optional>
#include <string>
#include <vector>

#include "config/model/choice.hpp"
#include "config/model/record.hpp"
#include "config/types/deny_response.hpp"
#include "config/types/network_rules.hpp"
#include "config/types/rate_limit_rule.hpp"

namespace corvane::config {

// Whether a failing request is blocked or only logged.
enum class NetworkMode { Enforce, Monitor };

// Which captured client address the rules are tested against.
enum class IpFilterSource { Client, Socket, RealIp };

template <>
inline const WordEnum word_enum<NetworkMode>{"NetworkMode", {"enforce", "monitor"}};
template <>
inline const WordEnum word_enum<IpFilterSource>{"IpFilterSource", {"client", "socket", "real_ip"}};

// Every setting stays absent when not given: an interface's policy takes the absent ones from the
// configuration's, and the evaluator applies enforce, client and inherit=true last of all.
#define NETWORK_POLICY_FIELDS(F)                                                                 \
  F(std::optional<NetworkMode>, mode, .doc("Block failing requests or only log them"))           \
  F(std::optional<bool>, inherit, .doc("Whether an interface takes the configuration's policy")) \
  F(std::optional<IpFilterSource>, source, .doc("Which client address the rules test"))          \
  F(std::optional<std::vector<std::string>>, trusted_proxies,                                    \
    .doc("Proxy ranges skipped in X-Forwarded-For"))                                             \
  F(std::optional<IpRule>, ip, .doc("Allow and deny rules by address"))                          \
  F(std::optional<GeoRule>, geo, .doc("Allow and deny rules by country"))                        \
  F(std::optional<AsnRule>, asn, .doc("Allow and deny rules by autonomous system"))              \
  F(std::optional<RateLimitRule>, rate_limit, .doc("Per-source request rate limit"))             \
  F(std::optional<DenyResponse>, on_deny, .doc("Response given to a denied request"))
struct NetworkPolicy {
  CORVANE_RECORD_FIELDS(NETWORK_POLICY_FIELDS)
  bool operator==(const NetworkPolicy&) const = default;
};

}  // namespace corvane::config
