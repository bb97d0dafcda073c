/*
 * Builds name indexes over a set of configurations once, in the constructor, so that later lookups
 * are a hash find instead of a walk. Entries are filtered and sorted into the rule's order first;
 * the indexes then keep the first claim of a name, so the sort is what decides who wins. `held_`,
 * `index_` and `named_` hold positions that must agree with each other, and nothing changes them
 * after construction. `left_out` works backwards from the finished indexes, comparing what a later
 * file of a shared name holds with what `find` picks.
 */
#include "loading/interface_lookup.hpp"

#include <algorithm>
#include <map>

namespace corvane::loading {

namespace {

// The command line runs an interface whatever it holds; the other two triggers need their own
// section in it.
bool runs_on(Trigger trigger, const config::Interface& interface) {
  switch (trigger) {
    case Trigger::Cli:
      return true;
    case Trigger::WebSocket:
      return interface.ws.has_value();
    case Trigger::Mqtt:
      return interface.mqtt.has_value();
  }
  return false;
}

constexpr Trigger kEveryTrigger[] = {Trigger::Cli, Trigger::WebSocket, Trigger::Mqtt};

// The entry's interfaces in name order.
std::vector<HeldInterface> interfaces_of(const std::shared_ptr<const ConfigStore>& store) {
  std::vector<HeldInterface> held;
  for (const auto& [name, interface] : store->config->interfaces) {
    // Null interfaces are dropped here, so callers can dereference `held.interface` without a
    // check.
    if (interface) held.push_back(HeldInterface{store, name, interface});
  }
  std::ranges::sort(held, {}, &HeldInterface::name);
  return held;
}

}  // namespace

InterfaceLookup::InterfaceLookup(std::vector<Keyed> entries, std::uint64_t version)
    : version_(version), entries_(std::move(entries)) {
  // This must come before the sort, whose comparison reads `config->name` of both entries.
  std::erase_if(entries_, [](const Keyed& e) { return !e.second || !e.second->config; });
  std::ranges::sort(entries_, [](const Keyed& a, const Keyed& b) {
    return comes_first(a.second->config->name, a.first, b.second->config->name, b.first);
  });
  // Per trigger, the first claim of a name holds it; the map keeps the names in order.
  std::map<std::string_view, const HeldInterface*> first[kTriggers];
  // `first` keeps pointers and string views into these inner lists, so `all` has to live until the
  // copies into `held_` are made below.
  std::vector<std::vector<HeldInterface>> all;
  all.reserve(entries_.size());
  configs_.reserve(entries_.size());
  for (const auto& [key, store] : entries_) {
    // Position i in `configs_` is also position i in `entries_`, because one is pushed per entry.
    // `left_out` relies on this when it indexes `entries_` with a value from `named_`.
    const bool first_of_name = named_.try_emplace(store->config->name, configs_.size()).second;
    configs_.push_back(store->config);
    all.push_back(interfaces_of(store));
    for (const auto& held : all.back()) {
      for (const Trigger trigger : kEveryTrigger) {
        if (runs_on(trigger, *held.interface)) {
          first[static_cast<std::size_t>(trigger)].try_emplace(held.name, &held);
        }
      }
      const auto& schedule = held.interface->schedule;
      if (first_of_name && store->schedule && schedule && schedule->enabled) {
        scheduled_.push_back(held);
      }
    }
  }
  for (std::size_t t = 0; t < kTriggers; ++t) {
    held_[t].reserve(first[t].size());
    for (const auto& [name, held] : first[t]) {
      // The size before the push is the position the interface is about to get, so these two lines
      // must stay in this order.
      index_[t].try_emplace(held->name, held_[t].size());
      held_[t].push_back(*held);
    }
  }
}

const HeldInterface* InterfaceLookup::find(Trigger trigger, std::string_view interface_name) const {
  const auto t = static_cast<std::size_t>(trigger);
  auto it = index_[t].find(interface_name);
  return it == index_[t].end() ? nullptr : &held_[t][it->second];
}

std::span<const HeldInterface> InterfaceLookup::each(Trigger trigger) const {
  return held_[static_cast<std::size_t>(trigger)];
}

std::vector<LeftOutFile> InterfaceLookup::left_out() const {
  std::vector<LeftOutFile> out;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const auto& store = entries_[i].second;
    const std::size_t first = named_.find(store->config->name)->second;
    // The first file of a name loses no schedules to another of that name, so it is not examined.
    if (first == i) continue;
    LeftOutFile file{entries_[first].second, store, {}, {}};
    for (const auto& held : interfaces_of(store)) {
      const auto& schedule = held.interface->schedule;
      if (store->schedule && schedule && schedule->enabled) file.schedules.push_back(held.name);
      // The search for an existing entry starts here, which keeps it to the current interface. If
      // `orders` goes to a.yaml for WebSocket and to b.yaml for the command line, it gets two
      // entries.
      const std::size_t before = file.taken.size();
      for (const Trigger trigger : {Trigger::WebSocket, Trigger::Mqtt, Trigger::Cli}) {
        if (!runs_on(trigger, *held.interface)) continue;
        const HeldInterface* chosen = find(trigger, held.name);
        if (!chosen || chosen->store == store) continue;
        // One entry per file that takes the interface.
        auto same = std::find_if(file.taken.begin() + static_cast<std::ptrdiff_t>(before),
                                 file.taken.end(),
                                 [&](const LeftOutFile::Taken& t) { return t.from == chosen->store; });
        if (same == file.taken.end()) {
          file.taken.push_back({held.name, {}, chosen->store});
          // The push may have moved the vector's storage, so the iterator is taken again.
          same = file.taken.end() - 1;
        }
        same->triggers.push_back(trigger);
      }
    }
    if (!file.schedules.empty() || !file.taken.empty()) out.push_back(std::move(file));
  }
  return out;
}

std::shared_ptr<const config::IntegrationConfig> InterfaceLookup::config_named(
    std::string_view name) const {
  auto it = named_.find(name);
  return it == named_.end() ? nullptr : configs_[it->second];
}

}  // namespace corvane::loading
