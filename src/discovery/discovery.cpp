#include "discovery/discovery.hpp"

#include <array>
#include <functional>
#include <list>
#include <mutex>
#include <unordered_map>

#include <boost/json.hpp>

#include "config/writing/text.hpp"
#include "core/json_write.hpp"
#include "core/log.hpp"
#include "core/unicode_text.hpp"
#include "discovery/backends.hpp"
#include "discovery/filters.hpp"

namespace corvane::discovery {

namespace {

constexpr std::string_view kTarget = "corvane_discovery";
using Clock = std::chrono::steady_clock;

// The backend results by cache key, in shards that each keep their entries in the order they were
// stored, so that the oldest leaves first when a shard is full. Lookups copy the members out.
class DiscoveryCache {
 public:
  static constexpr std::size_t kShards = 16;
  static constexpr std::size_t kPerShard = kDiscoveryCacheEntries / kShards;

  std::optional<std::vector<DiscoveredMember>> find(const std::string& key,
                                                    std::chrono::seconds ttl) {
    Shard& shard = shard_of(key);
    std::lock_guard lock(shard.mutex);
    auto it = shard.entries.find(key);
    if (it == shard.entries.end()) return std::nullopt;
    const auto now = Clock::now();
    const auto age = now > it->second.stored ? now - it->second.stored : Clock::duration::zero();
    if (age >= ttl) return std::nullopt;
    return it->second.members;
  }

  void store(const std::string& key, std::chrono::seconds ttl,
             const std::vector<DiscoveredMember>& members) {
    Shard& shard = shard_of(key);
    std::vector<DiscoveredMember> dropped;
    std::lock_guard lock(shard.mutex);
    auto it = shard.entries.find(key);
    if (it != shard.entries.end()) {
      shard.order.erase(it->second.place);
      shard.entries.erase(it);
    }
    while (shard.entries.size() >= kPerShard) {
      shard.entries.erase(shard.order.front());
      shard.order.pop_front();
    }
    shard.order.push_back(key);
    shard.entries.emplace(key, Entry{Clock::now(), ttl, members, std::prev(shard.order.end())});
  }

  void sweep() {
    const auto now = Clock::now();
    for (auto& shard : shards_) {
      std::lock_guard lock(shard.mutex);
      for (auto it = shard.order.begin(); it != shard.order.end();) {
        auto entry = shard.entries.find(*it);
        if (now - entry->second.stored >= entry->second.ttl) {
          shard.entries.erase(entry);
          it = shard.order.erase(it);
        } else {
          ++it;
        }
      }
    }
  }

  std::size_t size() {
    std::size_t n = 0;
    for (auto& shard : shards_) {
      std::lock_guard lock(shard.mutex);
      n += shard.entries.size();
    }
    return n;
  }

  void clear() {
    for (auto& shard : shards_) {
      std::lock_guard lock(shard.mutex);
      shard.entries.clear();
      shard.order.clear();
    }
  }

 private:
  struct Entry {
    Clock::time_point stored;
    std::chrono::seconds ttl;
    std::vector<DiscoveredMember> members;
    std::list<std::string>::iterator place;
  };
  struct Shard {
    std::mutex mutex;
    std::unordered_map<std::string, Entry> entries;
    std::list<std::string> order;
  };
  Shard& shard_of(const std::string& key) {
    return shards_[std::hash<std::string>{}(key) % kShards];
  }
  std::array<Shard, kShards> shards_;
};

DiscoveryCache& cache() {
  static DiscoveryCache instance;
  return instance;
}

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
    config::Discover block, DiscoveryOptions options) {
  const std::string scheme = block.scheme ? *block.scheme : std::string("http");
  const std::chrono::seconds ttl(
      std::min<std::uint64_t>(block.cache_ttl_secs.value_or(10), INT64_MAX / 1'000'000'000));
  const std::string key = discovery_cache_key(block);
  std::optional<std::uint16_t> port;
  if (block.port) {
    auto resolved = resolve_discover_port(*block.port);
    if (!resolved) co_return std::unexpected(std::move(resolved.error()));
    port = *resolved;
  }
  std::optional<std::vector<DiscoveredMember>> members;
  if (ttl.count() != 0) {
    members = cache().find(key, ttl);
    if (members) CORVANE_DEBUG(kTarget, "discovery cache hit", {"key", std::string_view(key)});
  }
  if (!members) {
    auto op = query_discovery_backend(block, port, options.resolver);
    auto queried = co_await std::move(op);
    if (!queried) co_return std::unexpected(std::move(queried.error()));
    if (ttl.count() != 0) cache().store(key, ttl, *queried);
    members = std::move(*queried);
  }
  auto kept = apply_discover_filters(std::move(*members), block);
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
