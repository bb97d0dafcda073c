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

std::optional<RouteMatch> RouteTable::find(std::string_view route_key,
                                           std::string_view method) const {
  auto it = routes_.find(route_slot(route_key, method));
  if (it == routes_.end()) return std::nullopt;
  return it->second;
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
  auto current = current_.load(std::memory_order_acquire);
  if (!current || current->generation != generation) {
    current = std::make_shared<const Built>(Built{generation, build()});
    current_.store(current, std::memory_order_release);
  }
  seen = Seen{id_, generation, current->table};
  return current->table;
}

std::uint64_t RouteCache::next_id() {
  static std::atomic<std::uint64_t> counter{0};
  return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace corvane::http_server
