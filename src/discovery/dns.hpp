#pragma once
// Host-name resolution on the runtime with c-ares: the resolver reads /etc/resolv.conf and
// /etc/hosts as the system resolver does, and its sockets are waited on by Asio, so no thread
// waits per lookup. Only address records (A and AAAA) are read.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "discovery/member.hpp"

namespace corvane::discovery {

struct ResolverOptions {
  // Name servers as "host:port,host:port" in place of the system's; empty: the system's.
  std::string servers;
};

// The addresses behind `host` (IP address texts, in the resolver's order, duplicates kept), or the
// resolver's error text.
boost::asio::awaitable<std::expected<std::vector<std::string>, std::string>> resolve_host(
    std::string host, ResolverOptions options);

// The DNS backend: the addresses behind the name, each a member, de-duplicated, `exclude_self`
// dropped, sorted by address text. Fails with "dns lookup failed for {query}: {reason}".
boost::asio::awaitable<std::expected<std::vector<DiscoveredMember>, std::string>> discover_dns(
    std::string name, std::optional<std::string> exclude_self,
    std::optional<std::uint16_t> block_port, const ResolverOptions& options);

}  // namespace corvane::discovery
