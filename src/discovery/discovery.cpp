/*
 * Answers a discover block with a JSON array of members. A run settles the port first, then looks
 * in the process-wide cache under its owner and the block's JSON text, and asks the block's single
 * backend only on a miss. What is cached is the backend's unfiltered list, so the filters run on
 * hits and fresh results alike before each kept member becomes an object. Failures come back as
 * error text through std::expected.
 */
#include "discovery/discovery.hpp"

#include <functional>

#include <boost/json.hpp>

#include "config/writing/text.hpp"
#include "core/json_write.hpp"
#include "core/owner_cache.hpp"
#include "core/log.hpp"
#include "core/unicode_text.hpp"
#include "discovery/backends.hpp"
#include "discovery/filters.hpp"

namespace corvane::discovery {

namespace {

constexpr std::string_view kTarget = "corvane_discovery";

// The backend results by owner and cache key, each owner within its share (core::OwnerCache).
using DiscoveryCache = core::OwnerCache<std::vector<DiscoveredMember>>;

DiscoveryCache& cache() {
  static DiscoveryCache instance(kDiscoveryCacheEntries, kDiscoveryCacheShare);
  return instance;
}

// One leading "+" is accepted, so "+80" gives 80, while a lone "+" is refused as empty. The limit
// of five characters keeps the value at 99999 or less, so the sum cannot overflow; "65536" passes
// that limit and is refused by the range test.
std::optional<std::uint16_t> plain_port(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::expected<std::uint16_t, std::string> resolve_discover_port(const config::DiscoverPort& port) {
  if (const auto* number = std::get_if<std::uint16_t>(&port)) return *number;
  const auto& text = std::get<std::string>(port);
  if (auto value = plain_port(text::trim_unicode_whitespace(text))) return *value;
  return std::unexpected("discover port " + json::quoted(text) +
                         " is not a number between 0 and 65535. If it comes from a variable, "
                         "check that the variable is set and that its default is a port.");
}

std::string discovery_cache_key(const config::Discover& block) {
  return config::to_json_text(block);
}

boost::asio::awaitable<std::expected<std::vector<DiscoveredMember>, std::string>>
query_discovery_backend(const config::Discover& block, std::optional<std::uint16_t> port,
                        const ResolverOptions& resolver) {
  // The names are collected before choosing so that the error can list them: a block with dns and
  // docker set fails with "found 2: dns, docker".
  std::vector<std::string> set;
  if (block.dns) set.emplace_back("dns");
  if (block.kubernetes) set.emplace_back("kubernetes");
  if (block.docker) set.emplace_back("docker");
  if (block.static_) set.emplace_back("static");
  if (set.empty()) {
    co_return std::unexpected(
        std::string("discover needs one backend: dns, kubernetes, docker or static"));
  }
  if (set.size() > 1) {
    std::string names;
    for (const auto& name : set) names += (names.empty() ? "" : ", ") + name;
    co_return std::unexpected("discover accepts one backend, found " + std::to_string(set.size()) +
                              ": " + names);
  }
  if (block.dns) {
    // Only this backend takes the port, which it uses in its query text. For the others the
    // block's port comes in later, when member_to_json fills it in.
    auto op = discover_dns(block.dns->name, block.dns->exclude_self, port, resolver);
    co_return co_await std::move(op);
  }
  if (block.kubernetes) {
    auto op = discover_kubernetes(*block.kubernetes);
    co_return co_await std::move(op);
  }
  if (block.docker) {
    auto op = discover_docker(*block.docker);
    co_return co_await std::move(op);
  }
  co_return discover_static(*block.static_);
}

boost::json::value member_to_json(const DiscoveredMember& member, const std::string& scheme,
                                  std::optional<std::uint16_t> block_port) {
  boost::json::object out;
  out["name"] = member.name;
  out["address"] = member.address;
  out["source"] = member.source;
  // The member's own port wins over the block's. With neither, the object has no "port" and no
  // "url".
  const auto port = member.port ? member.port : block_port;
  if (port) {
    out["port"] = *port;
    const bool bracket =
        member.address.find(':') != std::string::npos && !member.address.starts_with('[');
    out["url"] = scheme + "://" + (bracket ? "[" + member.address + "]" : member.address) + ":" +
                 std::to_string(*port);
  }
  if (member.ready) out["ready"] = *member.ready;
  if (member.namespace_) out["namespace"] = *member.namespace_;
  if (member.node) out["node"] = *member.node;
  if (member.image) out["image"] = *member.image;
  if (member.labels) out["labels"] = *member.labels;
  return out;
}

boost::asio::awaitable<std::expected<boost::json::value, std::string>> run_discovery(
    config::Discover block, Owner owner, DiscoveryOptions options) {
  const std::string scheme = block.scheme ? *block.scheme : std::string("http");
  // The cap is 9223372036 seconds, the largest count that still fits in 64 signed bits as
  // nanoseconds. An unset value means 10 seconds, and zero turns off both the cache read and the
  // store below.
  const std::chrono::seconds ttl(
      std::min<std::uint64_t>(block.cache_ttl_secs.value_or(10), INT64_MAX / 1'000'000'000));
  const std::string key = discovery_cache_key(block);
  std::optional<std::uint16_t> port;
  if (block.port) {
    // Done before the cache is read, so an unusable port fails the run even when members are
    // cached.
    auto resolved = resolve_discover_port(*block.port);
    if (!resolved) co_return std::unexpected(std::move(resolved.error()));
    port = *resolved;
  }
  std::optional<std::vector<DiscoveredMember>> members;
  if (ttl.count() != 0) {
    members = cache().find(owner, key, ttl);
    if (members) CORVANE_DEBUG(kTarget, "discovery cache hit", {"key", std::string_view(key)});
  }
  if (!members) {
    auto op = query_discovery_backend(block, port, options.resolver);
    auto queried = co_await std::move(op);
    if (!queried) co_return std::unexpected(std::move(queried.error()));
    // Stored before the list is moved from. Errors have already returned and are not cached, but
    // an empty list is.
    if (ttl.count() != 0) cache().store(owner, key, ttl, *queried);
    members = std::move(*queried);
  }
  auto kept = apply_discover_filters(std::move(*members), block);
  // Judged after filtering, so members that were found but all filtered out also count as empty.
  if (kept.empty() && block.fail_when_empty.value_or(false)) {
    co_return std::unexpected(std::string("discovery returned no members"));
  }
  boost::json::array out;
  out.reserve(kept.size());
  for (const auto& member : kept) out.push_back(member_to_json(member, scheme, port));
  co_return boost::json::value(std::move(out));
}

std::size_t discovery_cache_size() { return cache().size(); }
void sweep_discovery_cache() { cache().sweep(); }
void clear_discovery_cache() { cache().clear(); }

}  // namespace corvane::discovery
