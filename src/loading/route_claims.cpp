/*
 * Lists which interface claims each path and method, and finds the claims that lose. route_claims
 * puts the claims in deciding order, route_clashes walks them and lets the first one for a slot
 * win, and route_clash_text words each loss. RouteClashReport::report runs this chain on the
 * loaded configurations and logs the resulting texts through shown_, its memory between reports.
 * Claims hold pointers and views into the configurations, while clashes own their strings and
 * refer to configurations by position.
 */
#include "loading/route_claims.hpp"

#include <algorithm>
#include <numeric>
#include <unordered_map>

#include <fmt/format.h>

#include "core/log.hpp"
#include "loading/config_registry.hpp"
#include "loading/interface_lookup.hpp"

namespace corvane::loading {

namespace {

// The method is used as stored, so two spellings that differ in letter case are different slots.
std::string_view method_of(const config::Interface& interface) {
  return interface.method ? std::string_view(*interface.method) : std::string_view("GET");
}

// Removes all leading slashes: "//orders" becomes "orders", and "/" becomes the empty key.
std::string_view without_leading_slashes(std::string_view route) {
  while (route.starts_with('/')) route.remove_prefix(1);
  return route;
}

}  // namespace

std::string route_slot(std::string_view key, std::string_view method) {
  std::string slot;
  slot.reserve(key.size() + 1 + method.size());
  // The NUL marks where the key ends; without it, key "ab" with method "c" and key "a" with method
  // "bc" would share a slot.
  slot.append(key).push_back('\0');
  slot.append(method);
  return slot;
}

std::vector<RouteClaim> route_claims(
    std::span<const std::shared_ptr<const config::IntegrationConfig>> configs) {
  // Positions are sorted, not the configurations, so a claim's `config` still indexes the list the
  // caller gave.
  std::vector<std::size_t> order(configs.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const auto& x = configs[a];
    const auto& y = configs[b];
    // Null configurations sort after all others and compare equal to each other, which keeps the
    // ordering valid for the sort. They are skipped below.
    if (!x || !y) return static_cast<bool>(x) && !y;
    return x->name < y->name;
  });
  std::vector<RouteClaim> claims;
  std::vector<const std::pair<const std::string, std::shared_ptr<const config::Interface>>*> routed;
  for (const std::size_t at : order) {
    if (!configs[at]) continue;
    const auto& interfaces = configs[at]->interfaces;
    routed.clear();
    for (const auto& entry : interfaces) {
      const auto& [name, interface] = entry;
      if (!interface) continue;
      // Claims by name are added before the configuration's routes are, so a name comes first
      // within its configuration. Routed entries are remembered by address, which the map keeps
      // stable while it is not changed.
      claims.push_back(RouteClaim{name, method_of(*interface), at, &name, &interface, true, false});
      if (interface->route) routed.push_back(&entry);
    }
    // Sorting by interface name makes the winner among equal routes independent of the map's
    // iteration order.
    std::sort(routed.begin(), routed.end(),
              [](const auto* a, const auto* b) { return a->first < b->first; });
    for (const auto* entry : routed) {
      const auto& [name, interface] = *entry;
      const std::string_view key = without_leading_slashes(*interface->route);
      const bool blocked = interfaces.contains(std::string(key));
      claims.push_back(RouteClaim{key, method_of(*interface), at, &name, &interface, false, blocked});
    }
  }
  return claims;
}

std::vector<RouteClash> route_clashes(
    std::span<const std::shared_ptr<const config::IntegrationConfig>> configs) {
  std::vector<RouteClash> clashes;
  std::unordered_map<std::string, const RouteClaim*> answering;
  const auto claims = route_claims(configs);
  for (const auto& claim : claims) {
    RouteClash clash;
    clash.route = "/" + std::string(claim.key);
    clash.method = std::string(claim.method);
    clash.lost_config = claim.config;
    clash.lost_interface = *claim.interface_name;
    // A blocked claim never enters `answering`, so it takes no slot. If `orders` answers GET and
    // another interface routes POST to "/orders", that POST is reported as lost, yet a later
    // configuration can still claim POST on that path.
    if (claim.blocked) {
      // A route onto the interface's own name is that name's claim again.
      if (claim.key == *claim.interface_name) continue;
      clash.blocked = true;
      clash.served_config = claim.config;
      clash.served_interface = std::string(claim.key);
      clashes.push_back(std::move(clash));
      continue;
    }
    // The first claim keeps the slot, so three claims of one slot give two clashes, both served by
    // the first. The stored pointers stay valid because `claims` is const and outlives the map.
    auto [it, first] = answering.try_emplace(route_slot(claim.key, claim.method), &claim);
    if (first) continue;
    clash.served_config = it->second->config;
    clash.served_interface = *it->second->interface_name;
    clashes.push_back(std::move(clash));
  }
  return clashes;
}

std::string route_clash_text(const RouteClash& clash, std::span<const std::string> files) {
  // A position beyond `files` is shown as "?" instead of reading past the end.
  auto file = [&](std::size_t at) { return at < files.size() ? files[at] : std::string("?"); };
  if (clash.blocked) {
    return fmt::format(
        "route clash: {} {} of interface '{}' in {} is never reached: {} is the path of interface "
        "'{}' of the same file, which alone answers it. Give '{}' another route",
        clash.method, clash.route, clash.lost_interface, file(clash.lost_config), clash.route,
        clash.served_interface, clash.lost_interface);
  }
  return fmt::format(
      "route clash: {} {} is claimed by interface '{}' in {} and by interface '{}' in {}; '{}' "
      "answers it, so '{}' is never reached there. Give one of them another route or method",
      clash.method, clash.route, clash.served_interface, file(clash.served_config),
      clash.lost_interface, file(clash.lost_config), clash.served_interface,
      clash.lost_interface);
}

void RouteClashReport::report() {
  // One lookup supplies both the file names and the configurations. Clash positions index `files`,
  // so entries() and configs() have to list the configurations in the same order.
  const auto lookup = config_registry().lookup();
  std::vector<std::string> files;
  for (const auto& [key, entry] : lookup->entries()) {
    files.push_back(entry->path ? entry->path->string()
                                : fmt::format("configuration '{}'", entry->config->name));
  }
  const auto clashes = route_clashes(lookup->configs());
  std::vector<std::string> texts;
  for (const auto& clash : clashes) texts.push_back(route_clash_text(clash, files));
  // The callback's index is used for both `texts` and `clashes`, so the two must stay parallel.
  // The text identifies a clash between reports: a change in its wording, such as another file
  // name, makes it a new one.
  shown_.update(texts, [&](std::size_t i) {
    const auto& clash = clashes[i];
    CORVANE_WARN("corvane_configs", texts[i], {"route", std::string_view(clash.route)},
                 {"method", std::string_view(clash.method)},
                 {"serves", std::string_view(clash.served_interface)},
                 {"unreached", std::string_view(clash.lost_interface)});
  });
}

}  // namespace corvane::loading
