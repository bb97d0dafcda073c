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

extern const SchemaDocs network_mode_schema;
template <>
inline const WordEnum word_enum<NetworkMode>{"NetworkMode", {"enforce", "monitor"},
    &network_mode_schema};
extern const SchemaDocs ip_filter_source_schema;
template <>
inline const WordEnum word_enum<IpFilterSource>{"IpFilterSource", {"client", "socket", "real_ip"},
    &ip_filter_source_schema};

// Every setting stays absent when not given: an interface's policy takes the absent ones from the
// configuration's, and the evaluator applies enforce, client and inherit=true last of all.
#define NETWORK_POLICY_FIELDS(F)                                                                   \
  F(std::optional<NetworkMode>, mode, .omit_when_absent())                                         \
  F(std::optional<bool>, inherit, .omit_when_absent())                                             \
  F(std::optional<IpFilterSource>, source, .omit_when_absent())                                    \
  F(std::optional<std::vector<std::string>>, trusted_proxies, .omit_when_absent())                 \
  F(std::optional<IpRule>, ip, .omit_when_absent())                                                \
  F(std::optional<GeoRule>, geo, .omit_when_absent())                                              \
  F(std::optional<AsnRule>, asn, .omit_when_absent())                                              \
  F(std::optional<RateLimitRule>, rate_limit, .omit_when_absent())                                 \
  F(std::optional<DenyResponse>, on_deny, .omit_when_absent())
struct NetworkPolicy {
  CORVANE_RECORD_FIELDS(NETWORK_POLICY_FIELDS)
  bool operator==(const NetworkPolicy&) const = default;
};

}  // namespace corvane::config
