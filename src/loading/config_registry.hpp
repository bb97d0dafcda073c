#pragma once
// The process-wide registry of loaded configurations, keyed by file path. Readers take a shared
// snapshot of an entry and keep it as long as they need; a reload swaps the entry under a short
// lock, so a reader finds either the old or the new configuration, never nothing.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "loading/config_store.hpp"
#include "loading/configs_subscription.hpp"

namespace corvane::loading {

// The text under which a path is keyed: components compared case-sensitively, repeated separators
// and "." components other than a leading one left out.
std::string registry_key(const std::filesystem::path& path);

class InterfaceLookup;

class ConfigRegistry {
 public:
  using Entry = std::shared_ptr<const ConfigStore>;

  // Adds the entry unless the key is present; false (and the entry dropped) when it was.
  bool insert_if_absent(const std::filesystem::path& key, Entry entry);

  // Puts the entry under `key`, replacing what was there, and removes the entries under
  // `also_remove` in the same step.
  void replace(const std::filesystem::path& key, Entry entry,
               std::span<const std::filesystem::path> also_remove = {});

  // Puts the entry under `key` and removes, in the same step, every other entry whose key matches.
  void replace_where(const std::filesystem::path& key, Entry entry,
                     const std::function<bool(const std::string& key)>& also_remove);
  // Removes every entry whose key matches; returns how many there were.
  std::size_t remove_where(const std::function<bool(const std::string& key)>& matches);

  // Removes the entries under the keys in one step; returns how many were present.
  std::size_t remove(std::span<const std::filesystem::path> keys);
  std::size_t remove(const std::filesystem::path& key) { return remove(std::span(&key, 1)); }

  // The entry under the key, or null.
  Entry find(const std::filesystem::path& key) const;
  std::size_t size() const;
  // Every entry, in the map's own order.
  std::vector<std::pair<std::string, Entry>> entries() const;
  // Which configuration holds the interface each trigger names (interface_lookup.hpp), built
  // once per change: every change builds the lookup of its entries before it is announced, and a
  // reader that comes between the change and that build builds it itself, so no reader is handed
  // a lookup older than a change it could have seen.
  std::shared_ptr<const InterfaceLookup> lookup() const;

 private:
  // Moves the registry's version and the process's generation; under the writer's lock.
  void advance();
  // After the writer's lock: builds the change's lookup, then runs the listeners.
  void publish() const;

  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string, Entry> map_;
  std::atomic<std::uint64_t> version_{0};
  mutable std::atomic<std::shared_ptr<const InterfaceLookup>> lookup_;
};

// The process's registry, created empty on first use.
ConfigRegistry& config_registry();

// A number that moves with every change of the process's registry, for what is derived from it
// (the server's route table).
// A writer moves it while it still holds its lock, so a reader that finds the change also finds
// the number moved, then runs the listeners below once the lock is gone.
std::uint64_t configs_generation();

// Runs `listener` after every change that moves configs_generation, on the thread that made the
// change and outside the registry's lock, for as long as the returned subscription lives: what is
// derived from the configurations (the server's route table) is brought up to date there, before
// the change's maker goes on.
[[nodiscard]] ConfigsSubscription on_configs_changed(std::function<void()> listener);

}  // namespace corvane::loading
