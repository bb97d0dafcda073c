#pragma once
// Network policies of a run: the configuration-wide and the interface's own `network` blocks
// evaluated on the request's client address (address lists, country and ASN rules, a fixed-window
// rate limit), giving pass or the first rejecting rule with the response to send.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/json/value.hpp>

#include "config/types/network_policy.hpp"
#include "core/owner.hpp"
#include "core/policy_level.hpp"
#include "templates/run_data.hpp"

namespace corvane::cache {
class GlobalCache;
}

namespace corvane::runners {

enum class NetworkRuleKind { Ip, Country, Asn, RateLimit };
std::string_view rule_kind_text(NetworkRuleKind kind);

struct DenyReply {
  std::uint16_t status = 403;
  boost::json::value body;
  boost::json::object headers;
};

struct NetworkVerdict {
  bool passes = true;
  std::optional<std::string> reason;
  PolicyLevel level = PolicyLevel::Config;
  NetworkRuleKind kind = NetworkRuleKind::Ip;
  std::optional<std::chrono::nanoseconds> retry_after;
  std::optional<DenyReply> deny_response;
};

// Country (ISO 3166-1 alpha-2) and ASN of an address. The built-in one knows neither.
class GeoProvider {
 public:
  virtual ~GeoProvider() = default;
  virtual std::pair<std::optional<std::string>, std::optional<std::uint32_t>> lookup(
      std::string_view address) const;
};

// A length of time as messages show it: 60s, 1.5s, 500ms.
std::string format_window(std::chrono::nanoseconds d);

// The client of a request as the policies in force read it (the `trusted_proxies` that the last
// level setting them gives; none: the socket peer), an IPv4-mapped address as the IPv4 address it
// carries: what the run takes as its client (`a|ip|`'s
// `client`, the share its document readers and decodes count in) and what a `client` source
// judges.
std::string policy_client(const config::NetworkPolicy* config_policy,
                          const config::NetworkPolicy* interface_policy,
                          const templates::ClientIp& client);

// Rate limits count in the message cache's request counters (keys "net|..."), in the share of
// the run's owner, so that one organization's requests never spend, nor show, another's counts;
// without a cache no rate limit applies. Without a provider countries and ASNs come only from the
// client information. Without a client (the node's own run) every run passes; a client whose
// address is unknown is given as one naming none, which an allow list refuses.
NetworkVerdict evaluate_network_policy(const config::NetworkPolicy* config_policy,
                                       const config::NetworkPolicy* interface_policy,
                                       const templates::ClientIp* client,
                                       std::string_view config_name,
                                       std::string_view interface_name, const Owner& owner,
                                       cache::GlobalCache* rate_limits,
                                       const GeoProvider* geo = nullptr);

}  // namespace corvane::runners
