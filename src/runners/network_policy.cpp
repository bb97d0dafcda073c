#include "runners/network_policy.hpp"

#include <algorithm>
#include <vector>

#include <boost/json.hpp>

#include "cache/global_cache.hpp"
#include "core/client_network.hpp"
#include "core/duration_text.hpp"
#include "core/ip_address.hpp"
#include "core/unicode_text.hpp"
#include "http_server/client_address.hpp"

namespace corvane::runners {

namespace {

// A list entry: one address, or a CIDR range (core::AddressBlock: an entry in the IPv4-mapped
// form names the IPv4 address or range it maps); entries that are neither match nothing.
bool list_matches(const std::vector<std::string>& list, const core::IpAddress& address) {
  return std::any_of(list.begin(), list.end(), [&](const std::string& entry) {
    const auto block = core::AddressBlock::parse(entry);
    return block && block->contains(address);
  });
}

struct Level {
  PolicyLevel tag;
  const config::NetworkPolicy* policy;
};

// The client address the rules see (http_server::decide_client): the chain and X-Real-IP are read
// only when the connection's peer is one of the proxies the policy trusts; an IPv4-mapped address
// is the IPv4 address it carries.
std::string client_source(const templates::ClientIp& ip,
                          const std::optional<std::vector<std::string>>& trusted) {
  if (!trusted || trusted->empty()) return core::client_address_text(ip.socket);
  return http_server::decide_client(ip.socket, ip.forwarded_chain, ip.real_ip,
                                    http_server::TrustedProxies::of_valid(*trusted));
}

DenyReply deny_reply(const std::optional<config::DenyResponse>& on_deny, bool rate_limited,
                     std::optional<std::chrono::nanoseconds> retry_after) {
  DenyReply reply;
  reply.status = rate_limited ? 429 : 403;
  reply.body = boost::json::object{{"error", rate_limited ? "rate_limited" : "forbidden"}};
  if (on_deny) {
    if (on_deny->status) reply.status = *on_deny->status;
    if (on_deny->body) reply.body = *on_deny->body;
    if (on_deny->headers)
      for (const auto& [name, value] : *on_deny->headers) reply.headers[name] = value;
  }
  if (rate_limited && retry_after && !reply.headers.contains("Retry-After")) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(*retry_after).count();
    reply.headers["Retry-After"] = std::to_string(std::max<std::int64_t>(secs, 1));
  }
  return reply;
}


// The levels whose rules apply, the configuration's first: an interface's policy leaves the
// configuration's out when it does not inherit.
std::vector<Level> levels_in_force(const config::NetworkPolicy* config_policy,
                                   const config::NetworkPolicy* interface_policy) {
  std::vector<Level> levels;
  const bool inherit = !interface_policy || interface_policy->inherit.value_or(true);
  if (config_policy && inherit) levels.push_back({PolicyLevel::Config, config_policy});
  if (interface_policy) levels.push_back({PolicyLevel::Interface, interface_policy});
  return levels;
}

// The scalar settings of the levels: the last level that sets one wins.
struct Settings {
  config::NetworkMode mode = config::NetworkMode::Enforce;
  config::IpFilterSource source_kind = config::IpFilterSource::Client;
  std::optional<std::vector<std::string>> trusted;
  std::optional<config::DenyResponse> on_deny;
};

Settings merged_settings(const std::vector<Level>& levels) {
  Settings settings;
  for (const auto& l : levels) {
    if (l.policy->mode) settings.mode = *l.policy->mode;
    if (l.policy->source) settings.source_kind = *l.policy->source;
    if (l.policy->trusted_proxies) settings.trusted = l.policy->trusted_proxies;
    if (l.policy->on_deny) settings.on_deny = l.policy->on_deny;
  }
  return settings;
}

// The address the rules judge, as the settings name it. X-Real-IP is believed from a trusted
// proxy only, as the chain is.
std::string rule_source(const templates::ClientIp& client, const Settings& settings) {
  switch (settings.source_kind) {
    case config::IpFilterSource::Socket: return client.socket;
    case config::IpFilterSource::RealIp:
      if (client.real_ip && settings.trusted &&
          http_server::TrustedProxies::of_valid(*settings.trusted).contains(client.socket)) {
        return *client.real_ip;
      }
      return client_source(client, settings.trusted);
    case config::IpFilterSource::Client: break;
  }
  return client_source(client, settings.trusted);
}

// What the rules know of the client. Country and ASN are looked up once, when a rule first asks.
struct Facts {
  const templates::ClientIp& client;
  const std::string& source;
  std::optional<core::IpAddress> source_address;
  const GeoProvider* geo;
  bool resolved = false;
  std::optional<std::string> country;
  std::optional<std::uint32_t> asn;

  void resolve() {
    if (resolved) return;
    resolved = true;
    country = client.country;
    asn = client.asn;
    if ((!country || !asn) && source_address) {
      static const GeoProvider builtin;
      auto [c, a] = (geo ? geo : &builtin)->lookup(text::trim_ascii_whitespace(source));
      if (!country) country = c;
      if (!asn) asn = a;
    }
  }
};

// Where a rate limit counts: the run's configuration, interface and owner.
struct RateLimitScope {
  std::string_view config_name;
  std::string_view interface_name;
  const Owner& owner;
  cache::GlobalCache* counters;
};

// The first rule of a level that refuses the request, with why.
struct Rejection {
  PolicyLevel level = PolicyLevel::Config;
  NetworkRuleKind kind = NetworkRuleKind::Ip;
  std::string reason;
  std::optional<std::chrono::nanoseconds> retry_after;
};

using Refusal = std::optional<std::pair<NetworkRuleKind, std::string>>;

// A deny list refuses when it names the source, or with `deny_check: all` any address the
// request carries.
Refusal ip_deny_refusal(const config::IpRule& rules, const Facts& facts) {
  const auto& client = facts.client;
  std::vector<std::string_view> addresses;
  if (rules.deny_check.value_or(config::DenyCheckMode::Source) == config::DenyCheckMode::All) {
    addresses.push_back(client.client);
    addresses.push_back(client.socket);
    if (client.real_ip) addresses.push_back(*client.real_ip);
    for (const auto& e : client.forwarded_chain) addresses.push_back(e);
  } else {
    addresses.push_back(facts.source);
  }
  for (auto text : addresses) {
    auto a = core::parse_ip_address(text);
    if (a && list_matches(*rules.deny, *a)) {
      return std::pair{NetworkRuleKind::Ip, "ip " + facts.source + " matched deny list"};
    }
  }
  return std::nullopt;
}

// An allow list refuses a source it does not name, and one that is no address.
Refusal ip_allow_refusal(const config::IpRule& rules, const Facts& facts) {
  if (facts.source_address && list_matches(*rules.allow, *facts.source_address)) {
    return std::nullopt;
  }
  return std::pair{NetworkRuleKind::Ip, "ip " + facts.source + " not in allow list"};
}

bool names_country(const std::optional<std::vector<std::string>>& list,
                   const std::string& country) {
  bool named = false;
  if (list)
    for (const auto& e : *list) named = named || text::equals_ascii_nocase(e, country);
  return named;
}

// Country rules; an unknown country refuses only when resolution is required.
Refusal country_refusal(const config::GeoRule& rules, Facts& facts) {
  facts.resolve();
  if (!facts.country) {
    if (!rules.require_resolution.value_or(false)) return std::nullopt;
    return std::pair{NetworkRuleKind::Country, std::string("country could not be resolved")};
  }
  const std::string& country = *facts.country;
  if (names_country(rules.deny, country)) {
    return std::pair{NetworkRuleKind::Country, "country " + country + " denied"};
  }
  if (rules.allow && !names_country(rules.allow, country)) {
    return std::pair{NetworkRuleKind::Country, "country " + country + " not allowed"};
  }
  return std::nullopt;
}

// ASN rules; an unknown ASN refuses only when resolution is required.
Refusal asn_refusal(const config::AsnRule& rules, Facts& facts) {
  facts.resolve();
  if (!facts.asn) {
    if (!rules.require_resolution.value_or(false)) return std::nullopt;
    return std::pair{NetworkRuleKind::Asn, std::string("asn could not be resolved")};
  }
  const std::uint32_t asn = *facts.asn;
  auto has = [&](const std::optional<std::vector<std::uint32_t>>& list) {
    return list && std::find(list->begin(), list->end(), asn) != list->end();
  };
  if (has(rules.deny)) {
    return std::pair{NetworkRuleKind::Asn, "asn " + std::to_string(asn) + " denied"};
  }
  if (rules.allow && !has(rules.allow)) {
    return std::pair{NetworkRuleKind::Asn, "asn " + std::to_string(asn) + " not allowed"};
  }
  return std::nullopt;
}

// The fixed-window limit of a level, counted per source network (core::client_network: an IPv6
// client by its /64) in the owner's share; the wait it asks when the budget is spent. A zero
// budget refuses at once with the whole window to wait, counting nothing.
std::optional<Rejection> rate_limit_rejection(const Level& level,
                                              const config::RateLimitRule& limit,
                                              const Facts& facts, const RateLimitScope& scope) {
  std::chrono::nanoseconds window = std::chrono::seconds(60);
  if (limit.window) {
    if (auto d = parse_duration(*limit.window, DurationGrammar{})) window = d->to_chrono();
  }
  std::optional<std::chrono::nanoseconds> wait = window;
  if (limit.requests > 0) {
    const std::string key = "net|" + std::string(scope.config_name) + "|" +
                            std::string(scope.interface_name) + "|" +
                            std::string(policy_level_text(level.tag)) + "|" +
                            core::client_network(facts.source);
    auto decision = scope.counters->check_request_counter(scope.owner, key, limit.requests, window);
    wait.reset();
    if (!decision.allowed) wait = decision.retry_after.value_or(window);
  }
  if (!wait) return std::nullopt;
  return Rejection{level.tag, NetworkRuleKind::RateLimit,
                   "rate limit exceeded (" + std::to_string(limit.requests) + " / " +
                       format_window(window) + ")",
                   wait};
}

// A level's rules in their order: deny list, allow list, countries, ASNs, then the rate limit,
// which counts only a request no other rule refused.
std::optional<Rejection> level_rejection(const Level& level, Facts& facts,
                                         const RateLimitScope& scope) {
  const auto& p = *level.policy;
  Refusal refusal;
  if (!refusal && p.ip && p.ip->deny) refusal = ip_deny_refusal(*p.ip, facts);
  if (!refusal && p.ip && p.ip->allow) refusal = ip_allow_refusal(*p.ip, facts);
  if (!refusal && p.geo) refusal = country_refusal(*p.geo, facts);
  if (!refusal && p.asn) refusal = asn_refusal(*p.asn, facts);
  if (refusal) {
    return Rejection{level.tag, refusal->first, std::move(refusal->second), std::nullopt};
  }
  if (p.rate_limit && scope.counters) {
    return rate_limit_rejection(level, *p.rate_limit, facts, scope);
  }
  return std::nullopt;
}

// The verdict on a rejection: in monitor mode the request passes with the rejection noted.
NetworkVerdict verdict_of(Rejection rejection, const Settings& settings) {
  NetworkVerdict verdict;
  verdict.reason = std::move(rejection.reason);
  verdict.level = rejection.level;
  verdict.kind = rejection.kind;
  verdict.retry_after = rejection.retry_after;
  if (settings.mode == config::NetworkMode::Monitor) return verdict;
  verdict.passes = false;
  verdict.deny_response = deny_reply(settings.on_deny, verdict.kind == NetworkRuleKind::RateLimit,
                                     rejection.retry_after);
  return verdict;
}

}  // namespace

std::string_view rule_kind_text(NetworkRuleKind kind) {
  switch (kind) {
    case NetworkRuleKind::Ip: return "ip";
    case NetworkRuleKind::Country: return "country";
    case NetworkRuleKind::Asn: return "asn";
    case NetworkRuleKind::RateLimit: return "rate_limit";
  }
  return "ip";
}

std::pair<std::optional<std::string>, std::optional<std::uint32_t>> GeoProvider::lookup(
    std::string_view) const {
  return {};
}

std::string format_window(std::chrono::nanoseconds d) {
  auto ns = static_cast<std::uint64_t>(std::max<std::int64_t>(d.count(), 0));
  auto with_fraction = [](std::uint64_t whole, std::uint64_t frac, int digits,
                          std::string_view unit) {
    std::string out = std::to_string(whole);
    if (frac != 0) {
      std::string f = std::to_string(frac);
      f.insert(0, static_cast<std::size_t>(digits) - f.size(), '0');
      while (!f.empty() && f.back() == '0') f.pop_back();
      out += "." + f;
    }
    return out + std::string(unit);
  };
  if (ns >= 1'000'000'000) return with_fraction(ns / 1'000'000'000, ns % 1'000'000'000, 9, "s");
  if (ns >= 1'000'000) return with_fraction(ns / 1'000'000, ns % 1'000'000, 6, "ms");
  if (ns >= 1'000) return with_fraction(ns / 1'000, ns % 1'000, 3, "µs");
  return std::to_string(ns) + "ns";
}

std::string policy_client(const config::NetworkPolicy* config_policy,
                          const config::NetworkPolicy* interface_policy,
                          const templates::ClientIp& client) {
  const Settings settings = merged_settings(levels_in_force(config_policy, interface_policy));
  return client_source(client, settings.trusted);
}

NetworkVerdict evaluate_network_policy(const config::NetworkPolicy* config_policy,
                                       const config::NetworkPolicy* interface_policy,
                                       const templates::ClientIp* client,
                                       std::string_view config_name,
                                       std::string_view interface_name, const Owner& owner,
                                       cache::GlobalCache* rate_limits, const GeoProvider* geo) {
  if ((!config_policy && !interface_policy) || !client) return NetworkVerdict{};
  const std::vector<Level> levels = levels_in_force(config_policy, interface_policy);
  if (levels.empty()) return NetworkVerdict{};
  const Settings settings = merged_settings(levels);
  // A mapped address is the IPv4 address it carries, in the reasons as in the rules.
  const std::string source = core::client_address_text(rule_source(*client, settings));
  Facts facts{*client, source, core::parse_ip_address(source), geo};
  const RateLimitScope scope{config_name, interface_name, owner, rate_limits};
  for (const auto& level : levels) {
    if (auto rejection = level_rejection(level, facts, scope)) {
      return verdict_of(std::move(*rejection), settings);
    }
  }
  return NetworkVerdict{};
}

}  // namespace corvane::runners
