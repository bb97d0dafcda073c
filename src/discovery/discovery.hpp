#pragma once
// The discovery action: the members of a service from exactly one backend (DNS, Kubernetes,
// Docker or a static list), filtered, as a JSON array of member objects of one shape. Backend
// results are kept in a bounded process-wide cache for `cache_ttl_secs`, each owner's apart and
// within its share.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/fwd.hpp>

#include "config/types/discover.hpp"
#include "core/owner.hpp"
#include "discovery/dns.hpp"
#include "discovery/member.hpp"

namespace corvane::discovery {

struct DiscoveryOptions {
  ResolverOptions resolver;
};

// The result array, or the error text the action fails with. `owner` is the run's: its results
// are its own, never read by another owner's run.
boost::asio::awaitable<std::expected<boost::json::value, std::string>> run_discovery(
    config::Discover block, Owner owner, DiscoveryOptions options = {});

std::expected<std::uint16_t, std::string> resolve_discover_port(const config::DiscoverPort& port);

// The compact JSON text of the resolved block, unset fields left out, in declaration order.
std::string discovery_cache_key(const config::Discover& block);

boost::asio::awaitable<std::expected<std::vector<DiscoveredMember>, std::string>>
query_discovery_backend(const config::Discover& block, std::optional<std::uint16_t> port,
                        const ResolverOptions& resolver);

boost::json::value member_to_json(const DiscoveredMember& member, const std::string& scheme,
                                  std::optional<std::uint16_t> block_port);

// The cache's entry bound, and the share of it one owner holds (a self-hosted node, the only
// owner of its process, holds it all); an owner's oldest entry leaves first.
inline constexpr std::size_t kDiscoveryCacheEntries = 1024;
inline constexpr std::size_t kDiscoveryCacheShare = 256;
std::size_t discovery_cache_size();
// Drops the entries whose time to live has run out; the process's housekeeping calls it.
void sweep_discovery_cache();
void clear_discovery_cache();

}  // namespace corvane::discovery
