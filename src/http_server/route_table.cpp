#include "http_server/route_table.hpp"

#include <atomic>

#include "config/types/integration_config.hpp"
#include "loading/route_claims.hpp"

namespace corvane::http_server {

using loading::route_slot;

namespace {

// The entries of every `trusted_proxies` of the configurations, those that are an address or a
// block (a network policy's rule finds nothing in any other).
TrustedProxies all_trusted_proxies(
    const std::vector<std::shared_ptr<const config::IntegrationConfig>>& configs) {
  std::vector<std::string> entries;
  const auto add = [&entries](const config::NetworkPolicy* policy) {
    if (!policy || !policy->trusted_proxies) return;
    entries.insert(entries.end(), policy->trusted_proxies->begin(), policy->trusted_proxies->end());
  };
  for (const auto& config : configs) {
    add(config->network ? &*config->network : nullptr);
    for (const auto& [name, interface] : config->interfaces) {
      add(interface->network ? &*interface->network : nullptr);
    }
  }
  return TrustedProxies::of_valid(entries);
}

}  // namespace

RouteTable::RouteTable(std::vector<std::shared_ptr<const config::IntegrationConfig>> configs)
    : trusted_proxies_(all_trusted_proxies(configs)) {
  // The load-time report of clashes reads the same claims, so it names the interface served here.
  for (const auto& claim : loading::route_claims(configs)) {
    if (claim.blocked) continue;
    routes_.try_emplace(route_slot(claim.key, claim.method),
                        RouteMatch{configs[claim.config], *claim.interface_name, *claim.interface});
  }
}

std::optional<std::string_view> fallback_method(std::string_view method) {
  if (method == "HEAD") return std::string_view("GET");
  return std::nullopt;
}

const RouteMatch* RouteTable::find(std::string_view route_key, std::string_view method) const {
  if (const RouteMatch* match = find_exact(route_key, method)) return match;
  if (const auto other = fallback_method(method)) return find_exact(route_key, *other);
  return nullptr;
}

const RouteMatch* RouteTable::find_exact(std::string_view route_key,
                                         std::string_view method) const {
  // The slot's text built on the stack: every request looks here.
  char local[256];
  std::string heap;
  std::string_view slot;
  const std::size_t size = route_key.size() + 1 + method.size();
  if (size <= sizeof local) {
    route_key.copy(local, route_key.size());
    local[route_key.size()] = '\0';
    method.copy(local + route_key.size() + 1, method.size());
    slot = std::string_view(local, size);
  } else {
    heap = route_slot(route_key, method);
    slot = heap;
  }
  auto it = routes_.find(slot);
  return it == routes_.end() ? nullptr : &it->second;
}

namespace {
std::uint64_t next_cache_id() {
  static std::atomic<std::uint64_t> counter{0};
  return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}
}  // namespace

struct RouteCache::State {
  using Built = BuiltRoutes;

  ConfigSnapshot configs;
  ConfigGeneration generation;
  Elsewhere elsewhere;
  // Tells this cache apart in the threads' own copies (an address may be reused).
  std::uint64_t id = next_cache_id();
  std::atomic<std::shared_ptr<const Built>> current;

  // The table of `wanted`, built from the configurations of this moment. The generation is read
  // before the snapshot: a table built from a newer snapshot than its number says is only
  // rebuilt once more.
  std::shared_ptr<const Built> build(std::uint64_t wanted) const {
    return std::make_shared<const Built>(Built{
        id, wanted,
        std::make_shared<const RouteTable>(
            configs ? configs()
                    : std::vector<std::shared_ptr<const config::IntegrationConfig>>())});
  }

  // Puts a table in unless a newer one is there already; what it replaces goes with `released`.
  void publish(std::shared_ptr<const Built> built, std::shared_ptr<const Built>& released) {
    auto seen = current.load(std::memory_order_acquire);
    while (!seen || seen->generation < built->generation) {
      if (current.compare_exchange_weak(seen, built, std::memory_order_acq_rel)) {
        released = std::move(seen);
        return;
      }
    }
  }

  // The newest table, of `wanted` or later: the one in place, else one built here and now (a
  // request that comes between a change and its maker's refresh).
  std::shared_ptr<const Built> at_least(std::uint64_t wanted) {
    auto in_place = current.load(std::memory_order_acquire);
    if (in_place && in_place->generation >= wanted) return in_place;
    auto built = build(wanted);
    std::shared_ptr<const Built> released;
    publish(built, released);
    release(std::move(released));
    return built;
  }

  // Hands the last reference of a table elsewhere, when there is such a place: freeing a large
  // table (and perhaps the configurations only it still holds) is no work for a lane.
  void release(std::shared_ptr<const void> table) const {
    if (!table || !elsewhere) return;
    elsewhere([table = std::move(table)]() mutable { table.reset(); });
  }
};

RouteCache::RouteCache(ConfigSnapshot configs, ConfigGeneration generation, Elsewhere elsewhere)
    : state_(std::make_shared<State>()) {
  state_->configs = std::move(configs);
  state_->generation = std::move(generation);
  state_->elsewhere = std::move(elsewhere);
}

void RouteCache::refresh() const {
  State& state = *state_;
  if (!state.generation) return;
  state.at_least(state.generation());
}

std::shared_ptr<const RouteTable> RouteCache::table() const {
  State& state = *state_;
  if (!state.generation) return state.build(0)->table;
  const std::uint64_t generation = state.generation();
  // Each thread keeps the table it last used: the shared slot (an atomic shared pointer, a lock
  // inside) is read only when the generation moved, not by every request of every thread.
  struct Seen {
    std::uint64_t cache = 0;
    std::uint64_t generation = 0;
    std::shared_ptr<const RouteTable> table;
  };
  thread_local Seen seen;
  if (seen.table && seen.cache == state.id && seen.generation >= generation) return seen.table;
  auto current = state.at_least(generation);
  if (seen.cache == state.id) state.release(std::move(seen.table));
  seen = Seen{state.id, current->generation, current->table};
  return current->table;
}

const RouteTable& RouteCache::held_table(RouteSlot& slot) const {
  State& state = *state_;
  if (!state.generation) {
    // Without a generation every request builds its own table, held for it alone.
    auto built = state.build(0);
    const RouteTable& held = *built->table;
    slot = std::move(built);
    return held;
  }
  const std::uint64_t generation = state.generation();
  const BuiltRoutes* held = slot.get();
  if (held != nullptr && held->cache != state.id) held = nullptr;
  if (held != nullptr && held->generation >= generation) return *held->table;
  auto current = state.at_least(generation);
  const RouteTable& table = *current->table;
  RouteSlot previous = std::exchange(slot, std::move(current));
  if (held != nullptr && previous.use_count() == 1) state.release(std::move(previous));
  return table;
}

}  // namespace corvane::http_server
