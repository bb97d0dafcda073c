#include "http_server/route_table.hpp"

#include <algorithm>
#include <map>

#include "config/types/integration_config.hpp"

namespace corvane::http_server {
namespace {

std::string_view method_of(const config::Interface& interface) {
  return interface.method ? std::string_view(*interface.method) : std::string_view("GET");
}

std::string_view without_leading_slashes(std::string_view route) {
  while (route.starts_with('/')) route.remove_prefix(1);
  return route;
}

std::string route_slot(std::string_view route_key, std::string_view method) {
  std::string slot;
  slot.reserve(route_key.size() + 1 + method.size());
  slot.append(route_key).push_back('\0');
  slot.append(method);
  return slot;
}

}  // namespace

RouteTable::RouteTable(std::vector<std::shared_ptr<const config::IntegrationConfig>> configs) {
  std::erase(configs, nullptr);
  std::stable_sort(configs.begin(), configs.end(),
                   [](const auto& a, const auto& b) { return a->name < b->name; });
  for (const auto& config : configs) {
    const auto& interfaces = config->interfaces;
    // What this configuration answers, by slot; an earlier configuration keeps the slots it took.
    std::map<std::string, RouteMatch> own;
    for (const auto& [name, interface] : interfaces) {
      if (!interface || !interface->route) continue;
      const std::string_view key = without_leading_slashes(*interface->route);
      // A key that names an interface of this configuration is decided by that interface alone.
      if (interfaces.contains(std::string(key))) continue;
      auto [it, added] = own.try_emplace(route_slot(key, method_of(*interface)),
                                         RouteMatch{config, name, interface});
      // The smallest matching name wins.
      if (!added && name < it->second.interface_name) it->second = RouteMatch{config, name, interface};
    }
    for (const auto& [name, interface] : interfaces) {
      if (!interface) continue;
      own.insert_or_assign(route_slot(name, method_of(*interface)),
                           RouteMatch{config, name, interface});
    }
    for (auto& [slot, match] : own) routes_.try_emplace(slot, std::move(match));
  }
}

const RouteMatch* RouteTable::find(std::string_view route_key, std::string_view method) const {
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

std::shared_ptr<const RouteTable> RouteCache::table() const {
  auto build = [this] {
    return std::make_shared<const RouteTable>(
        configs_ ? configs_() : std::vector<std::shared_ptr<const config::IntegrationConfig>>());
  };
  if (!generation_) return build();
  // The generation is read before the snapshot: a table built from a newer snapshot than its
  // number says is only rebuilt once more.
  const std::uint64_t generation = generation_();
  // Each thread keeps the table it last used: the shared slot (an atomic shared pointer, a lock
  // inside) is read only when the generation moved, not by every request of every thread.
  struct Seen {
    std::uint64_t cache = 0;
    std::uint64_t generation = 0;
    std::shared_ptr<const RouteTable> table;
  };
  thread_local Seen seen;
  if (seen.table && seen.cache == id_ && seen.generation == generation) return seen.table;
  auto built = current(generation);
  seen = Seen{id_, generation, built->table};
  return built->table;
}

std::shared_ptr<const RouteCache::Built> RouteCache::current(std::uint64_t generation) const {
  auto built = current_.load(std::memory_order_acquire);
  if (!built || built->generation != generation) {
    built = std::make_shared<const Built>(Built{
        id_, generation,
        std::make_shared<const RouteTable>(
            configs_ ? configs_()
                     : std::vector<std::shared_ptr<const config::IntegrationConfig>>())});
    current_.store(built, std::memory_order_release);
  }
  return built;
}

const RouteTable& RouteCache::held_table(std::shared_ptr<const void>& slot) const {
  if (!generation_) {
    // Without a generation every request builds its own table, held for it alone.
    auto built = std::make_shared<const Built>(Built{id_, 0, table()});
    const RouteTable& held = *built->table;
    slot = std::move(built);
    return held;
  }
  const std::uint64_t generation = generation_();
  if (const auto* held = static_cast<const Built*>(slot.get());
      held != nullptr && held->cache == id_ && held->generation == generation) {
    return *held->table;
  }
  auto built = current(generation);
  const RouteTable& table = *built->table;
  slot = std::move(built);
  return table;
}

std::uint64_t RouteCache::next_id() {
  static std::atomic<std::uint64_t> counter{0};
  return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace corvane::http_server
