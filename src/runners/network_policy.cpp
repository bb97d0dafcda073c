#include "runners/network_policy.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstring>
#include <vector>

#include <boost/json.hpp>

#include "cache/global_cache.hpp"
#include "core/duration_text.hpp"
#include "core/unicode_text.hpp"

namespace corvane::runners {

namespace {

struct Address {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};
};

std::optional<Address> parse_address(std::string_view text) {
  std::string t(text::trim_ascii_whitespace(text));
  Address a;
  if (inet_pton(AF_INET, t.c_str(), a.bytes.data()) == 1) return a;
  if (inet_pton(AF_INET6, t.c_str(), a.bytes.data()) == 1) {
    a.v6 = true;
    return a;
  }
  return std::nullopt;
}

// A list entry: one address, or a CIDR range; entries that are neither match nothing.
bool entry_matches(std::string_view entry, const Address& address) {
  entry = text::trim_ascii_whitespace(entry);
  auto slash = entry.find('/');
  if (slash == std::string_view::npos) {
    auto single = parse_address(entry);
    return single && single->v6 == address.v6 && single->bytes == address.bytes;
  }
  auto base = parse_address(entry.substr(0, slash));
  if (!base || base->v6 != address.v6) return false;
  std::string_view bits_text = entry.substr(slash + 1);
  if (bits_text.empty() || bits_text.size() > 3) return false;
  unsigned bits = 0;
  for (char c : bits_text) {
    if (c < '0' || c > '9') return false;
    bits = bits * 10 + static_cast<unsigned>(c - '0');
  }
  unsigned width = address.v6 ? 128 : 32;
  if (bits > width) return false;
  for (unsigned i = 0; i < bits; ++i) {
    unsigned byte = i / 8, shift = 7 - i % 8;
    if (((base->bytes[byte] >> shift) & 1) != ((address.bytes[byte] >> shift) & 1)) return false;
  }
  return true;
}

bool list_matches(const std::vector<std::string>& list, const Address& address) {
  for (const auto& e : list)
    if (entry_matches(e, address)) return true;
  return false;
}


struct Level {
  PolicyLevel tag;
  const config::NetworkPolicy* policy;
};

// The client address the rules see. The leftmost X-Forwarded-For entry is whatever the caller
// wrote, so it only counts when configured proxies vouch for the chain; otherwise the peer of the
// connection is the client.
std::string client_source(const templates::ClientIp& ip,
                          const std::optional<std::vector<std::string>>& trusted) {
  if (!trusted || trusted->empty()) return ip.socket;
  if (ip.forwarded_chain.empty()) return ip.client;
  for (auto it = ip.forwarded_chain.rbegin(); it != ip.forwarded_chain.rend(); ++it) {
    auto address = parse_address(*it);
    if (!address || list_matches(*trusted, *address)) continue;
    return std::string(text::trim_ascii_whitespace(*it));
  }
  return ip.forwarded_chain.front();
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

NetworkVerdict evaluate_network_policy(const config::NetworkPolicy* config_policy,
                                       const config::NetworkPolicy* interface_policy,
                                       const templates::ClientIp* client,
                                       std::string_view config_name,
                                       std::string_view interface_name, const Owner& owner,
                                       cache::GlobalCache* rate_limits, const GeoProvider* geo) {
  NetworkVerdict verdict;
  if ((!config_policy && !interface_policy) || !client) return verdict;

  std::vector<Level> levels;
  bool inherit = !interface_policy || interface_policy->inherit.value_or(true);
  if (config_policy && inherit) levels.push_back({PolicyLevel::Config, config_policy});
  if (interface_policy) levels.push_back({PolicyLevel::Interface, interface_policy});
  if (levels.empty()) return verdict;

  // Scalar settings: the last level that sets one wins.
  config::NetworkMode mode = config::NetworkMode::Enforce;
  config::IpFilterSource source_kind = config::IpFilterSource::Client;
  std::optional<std::vector<std::string>> trusted;
  std::optional<config::DenyResponse> on_deny;
  for (const auto& l : levels) {
    if (l.policy->mode) mode = *l.policy->mode;
    if (l.policy->source) source_kind = *l.policy->source;
    if (l.policy->trusted_proxies) trusted = l.policy->trusted_proxies;
    if (l.policy->on_deny) on_deny = l.policy->on_deny;
  }
  std::string source;
  switch (source_kind) {
    case config::IpFilterSource::Socket: source = client->socket; break;
    case config::IpFilterSource::RealIp:
      source = client->real_ip ? *client->real_ip : client_source(*client, trusted);
      break;
    case config::IpFilterSource::Client: source = client_source(*client, trusted); break;
  }
  auto source_address = parse_address(source);

  bool resolved = false;
  std::optional<std::string> country;
  std::optional<std::uint32_t> asn;
  auto resolve = [&] {
    if (resolved) return;
    resolved = true;
    country = client->country;
    asn = client->asn;
    if ((!country || !asn) && source_address) {
      static const GeoProvider builtin;
      auto [c, a] = (geo ? geo : &builtin)->lookup(text::trim_ascii_whitespace(source));
      if (!country) country = c;
      if (!asn) asn = a;
    }
  };

  std::optional<std::pair<Level, std::pair<NetworkRuleKind, std::string>>> rejection;
  std::optional<std::chrono::nanoseconds> retry_after;
  for (const auto& level : levels) {
    const auto& p = *level.policy;
    auto reject = [&](NetworkRuleKind kind, std::string reason) {
      rejection = {level, {kind, std::move(reason)}};
    };
    if (p.ip && p.ip->deny) {
      std::vector<std::string_view> addresses;
      if (p.ip->deny_check.value_or(config::DenyCheckMode::Source) == config::DenyCheckMode::All) {
        addresses.push_back(client->client);
        addresses.push_back(client->socket);
        if (client->real_ip) addresses.push_back(*client->real_ip);
        for (const auto& e : client->forwarded_chain) addresses.push_back(e);
      } else {
        addresses.push_back(source);
      }
      for (auto text : addresses) {
        auto a = parse_address(text);
        if (a && list_matches(*p.ip->deny, *a)) {
          reject(NetworkRuleKind::Ip, "ip " + source + " matched deny list");
          break;
        }
      }
      if (rejection) break;
    }
    if (p.ip && p.ip->allow && (!source_address || !list_matches(*p.ip->allow, *source_address))) {
      reject(NetworkRuleKind::Ip, "ip " + source + " not in allow list");
      break;
    }
    if (p.geo) {
      resolve();
      if (!country) {
        if (p.geo->require_resolution.value_or(false)) {
          reject(NetworkRuleKind::Country, "country could not be resolved");
          break;
        }
      } else {
        bool denied = false;
        if (p.geo->deny)
          for (const auto& e : *p.geo->deny) denied = denied || text::equals_ascii_nocase(e, *country);
        if (denied) {
          reject(NetworkRuleKind::Country, "country " + *country + " denied");
          break;
        }
        if (p.geo->allow) {
          bool allowed = false;
          for (const auto& e : *p.geo->allow) allowed = allowed || text::equals_ascii_nocase(e, *country);
          if (!allowed) {
            reject(NetworkRuleKind::Country, "country " + *country + " not allowed");
            break;
          }
        }
      }
    }
    if (p.asn) {
      resolve();
      if (!asn) {
        if (p.asn->require_resolution.value_or(false)) {
          reject(NetworkRuleKind::Asn, "asn could not be resolved");
          break;
        }
      } else {
        auto has = [&](const std::optional<std::vector<std::uint32_t>>& list) {
          if (!list) return false;
          for (auto e : *list)
            if (e == *asn) return true;
          return false;
        };
        if (has(p.asn->deny)) {
          reject(NetworkRuleKind::Asn, "asn " + std::to_string(*asn) + " denied");
          break;
        }
        if (p.asn->allow && !has(p.asn->allow)) {
          reject(NetworkRuleKind::Asn, "asn " + std::to_string(*asn) + " not allowed");
          break;
        }
      }
    }
    if (p.rate_limit && rate_limits) {
      std::chrono::nanoseconds window = std::chrono::seconds(60);
      if (p.rate_limit->window) {
        if (auto d = parse_duration(*p.rate_limit->window, DurationGrammar{}))
          window = d->to_chrono();
      }
      std::string key = "net|" + std::string(config_name) + "|" + std::string(interface_name) +
                        "|" + std::string(policy_level_text(level.tag)) + "|" + source;
      // A zero budget refuses at once with the whole window to wait, counting nothing.
      std::optional<std::chrono::nanoseconds> wait = window;
      if (p.rate_limit->requests > 0) {
        auto decision = rate_limits->check_request_counter(owner, key, p.rate_limit->requests,
                                                            window);
        wait.reset();
        if (!decision.allowed) wait = decision.retry_after.value_or(window);
      }
      if (wait) {
        retry_after = wait;
        reject(NetworkRuleKind::RateLimit, "rate limit exceeded (" +
                                               std::to_string(p.rate_limit->requests) + " / " +
                                               format_window(window) + ")");
        break;
      }
    }
  }
  if (!rejection) return verdict;
  verdict.reason = rejection->second.second;
  verdict.level = rejection->first.tag;
  verdict.kind = rejection->second.first;
  verdict.retry_after = retry_after;
  if (mode == config::NetworkMode::Monitor) return verdict;
  verdict.passes = false;
  verdict.deny_response =
      deny_reply(on_deny, verdict.kind == NetworkRuleKind::RateLimit, retry_after);
  return verdict;
}

}  // namespace corvane::runners
