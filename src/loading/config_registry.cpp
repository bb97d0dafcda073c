/*
 * Keeps loaded configurations in a map and tells the rest of the process when it changes. A change
 * edits the map and calls advance() under the exclusive lock, then calls publish() with the lock
 * released. publish() has lookup() build and cache an InterfaceLookup for the new version before
 * the listeners run. Calls that find nothing to add or remove skip both steps.
 */
#include "loading/config_registry.hpp"

#include <atomic>
#include <mutex>

#include "loading/interface_lookup.hpp"

namespace corvane::loading {

namespace {
std::atomic<std::uint64_t> generation{0};

struct Listeners {
  std::mutex mutex;
  std::vector<std::weak_ptr<const ConfigsListener>> entries;
};

Listeners& listeners() {
  static auto* all = new Listeners();  // never destroyed: changes may come during exit
  return *all;
}

void advance_configs_generation() { generation.fetch_add(1, std::memory_order_acq_rel); }

void announce_configs_changed() {
  std::vector<ConfigsSubscription> live;
  {
    auto& all = listeners();
    std::lock_guard lock(all.mutex);
    // Locking the weak references drops ended subscriptions and keeps the live ones alive through
    // the run below, which happens without the mutex so that a listener may itself subscribe
    // another.
    std::erase_if(all.entries, [&live](const auto& weak) {
      auto listener = weak.lock();
      if (!listener) return true;
      live.push_back(std::move(listener));
      return false;
    });
  }
  for (const auto& listener : live) listener->run();
}

}  // namespace

// Works on the text alone: "./a//b/./c.yml" becomes "./a/b/c.yml", and the empty last component of
// "a/" goes too. ".." stays, so "a/../b" and "b" are different keys.
std::string registry_key(const std::filesystem::path& path) {
  std::filesystem::path key;
  bool first = true;
  for (const auto& part : path) {
    const auto& text = part.native();
    const bool skip = text.empty() || (text == "." && !first);
    first = false;
    if (!skip) key /= part;
  }
  return key.generic_string();
}

bool ConfigRegistry::insert_if_absent(const std::filesystem::path& key, Entry entry) {
  std::string k = registry_key(key);
  bool added = false;
  {
    std::unique_lock lock(mutex_);
    added = map_.try_emplace(std::move(k), std::move(entry)).second;
    if (added) advance();
  }
  if (added) publish();
  return added;
}

void ConfigRegistry::replace(const std::filesystem::path& key, Entry entry,
                             std::span<const std::filesystem::path> also_remove) {
  std::string k = registry_key(key);
  std::vector<std::string> others;
  for (const auto& other : also_remove) {
    if (auto o = registry_key(other); o != k) others.push_back(std::move(o));
  }
  Entry previous;  // released after the lock, so a last reference never dies under it
  std::vector<Entry> removed;
  {
    std::unique_lock lock(mutex_);
    for (const auto& o : others) {
      if (auto it = map_.find(o); it != map_.end()) {
        removed.push_back(std::move(it->second));
        map_.erase(it);
      }
    }
    auto& slot = map_[std::move(k)];
    previous = std::exchange(slot, std::move(entry));
    advance();
  }
  publish();
}

void ConfigRegistry::replace_where(const std::filesystem::path& key, Entry entry,
                                   const std::function<bool(const std::string&)>& also_remove) {
  std::string k = registry_key(key);
  std::vector<Entry> released;  // dropped after the lock, so a last reference never dies under it
  {
    std::unique_lock lock(mutex_);
    for (auto it = map_.begin(); it != map_.end();) {
      // The predicate runs under the exclusive lock, so it must not call back into this registry.
      // The kept key is tested first and never reaches it.
      if (it->first != k && also_remove(it->first)) {
        released.push_back(std::move(it->second));
        it = map_.erase(it);
      } else {
        ++it;
      }
    }
    auto& slot = map_[std::move(k)];
    released.push_back(std::exchange(slot, std::move(entry)));
    advance();
  }
  publish();
}

std::size_t ConfigRegistry::remove_where(const std::function<bool(const std::string&)>& matches) {
  // Holds the removed entries until after the listeners have run, and its size is the count
  // returned.
  std::vector<Entry> released;
  {
    std::unique_lock lock(mutex_);
    for (auto it = map_.begin(); it != map_.end();) {
      if (matches(it->first)) {
        released.push_back(std::move(it->second));
        it = map_.erase(it);
      } else {
        ++it;
      }
    }
    if (!released.empty()) advance();
  }
  if (!released.empty()) publish();
  return released.size();
}

std::size_t ConfigRegistry::remove(std::span<const std::filesystem::path> keys) {
  std::vector<std::string> ks;
  for (const auto& key : keys) ks.push_back(registry_key(key));
  std::vector<Entry> removed;
  {
    std::unique_lock lock(mutex_);
    // A key given twice is found only the first time, so it counts once.
    for (const auto& k : ks) {
      if (auto it = map_.find(k); it != map_.end()) {
        removed.push_back(std::move(it->second));
        map_.erase(it);
      }
    }
    if (!removed.empty()) advance();
  }
  if (!removed.empty()) publish();
  return removed.size();
}

ConfigRegistry::Entry ConfigRegistry::find(const std::filesystem::path& key) const {
  const std::string k = registry_key(key);
  std::shared_lock lock(mutex_);
  auto it = map_.find(k);
  return it == map_.end() ? nullptr : it->second;
}

std::size_t ConfigRegistry::size() const {
  std::shared_lock lock(mutex_);
  return map_.size();
}

std::vector<std::pair<std::string, ConfigRegistry::Entry>> ConfigRegistry::entries() const {
  std::shared_lock lock(mutex_);
  return {map_.begin(), map_.end()};
}

void ConfigRegistry::advance() {
  // version_ marks the cached lookup as stale, while the generation is shared by all registries in
  // the process.
  version_.fetch_add(1, std::memory_order_acq_rel);
  advance_configs_generation();
}

void ConfigRegistry::publish() const {
  // Called for its effect on the cache. It may take the lock shared, so publish() must not be
  // called with the exclusive lock held, or it would deadlock.
  lookup();
  announce_configs_changed();
}

std::shared_ptr<const InterfaceLookup> ConfigRegistry::lookup() const {
  // Reading the version before the cache means a cached lookup is accepted only if it covers the
  // changes already visible to this call.
  const std::uint64_t wanted = version_.load(std::memory_order_acquire);
  auto current = lookup_.load(std::memory_order_acquire);
  if (current && current->version() >= wanted) return current;
  std::vector<InterfaceLookup::Keyed> all;
  std::uint64_t version = 0;
  {
    // The version read with the entries under the lock is the one they are.
    std::shared_lock lock(mutex_);
    version = version_.load(std::memory_order_acquire);
    all.assign(map_.begin(), map_.end());
  }
  auto built = std::make_shared<const InterfaceLookup>(std::move(all), version);
  // Another reader or writer may have put a newer one in meanwhile; the newest stays.
  while (!current || current->version() < version) {
    // A failed exchange reloads `current`, and the loop condition judges it again: with version 5
    // built here and 6 already stored, the loop ends and 6 is returned.
    if (lookup_.compare_exchange_weak(current, built, std::memory_order_acq_rel)) return built;
  }
  return current;
}

ConfigRegistry& config_registry() {
  static ConfigRegistry registry;
  return registry;
}

std::uint64_t configs_generation() { return generation.load(std::memory_order_acquire); }

ConfigsSubscription on_configs_changed(std::function<void()> listener) {
  auto held = std::make_shared<const ConfigsListener>(ConfigsListener{std::move(listener)});
  auto& all = listeners();
  std::lock_guard lock(all.mutex);
  // Only a weak reference is stored, so changes announced after the returned subscription is
  // dropped no longer call the listener; the dead entry is removed at the next announcement.
  all.entries.push_back(held);
  return held;
}

}  // namespace corvane::loading
