#pragma once
// A process-wide cache of shared read-only values keyed by text, bounded in entries and
// optionally timed: an entry lives from its insertion until its time-to-live runs out, it is
// invalidated or replaced, or the bound pushes out the entry used longest ago. Safe for many
// tasks at once; the lock is held only for the map operation.

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/lru_map.hpp"

namespace corvane::managed_api {

template <class V>
class SharedCache {
 public:
  using Clock = std::chrono::steady_clock;

  SharedCache(std::size_t capacity, std::optional<Clock::duration> ttl)
      : ttl_(ttl), entries_(capacity) {}

  // The value under the key when present and not expired; an expired entry is dropped.
  std::shared_ptr<const V> find(const std::string& key) {
    std::lock_guard lock(mutex_);
    Entry* entry = entries_.find(key);
    if (entry == nullptr) return nullptr;
    if (ttl_ && Clock::now() - entry->inserted >= *ttl_) {
      entries_.erase(key);
      return nullptr;
    }
    return entry->value;
  }

  // Stores the value under the key, replacing what was there.
  void insert(std::string key, std::shared_ptr<const V> value) {
    std::lock_guard lock(mutex_);
    entries_.erase(key);
    entries_.insert(std::move(key), Entry{std::move(value), Clock::now()});
  }

  // Removes the key's entry when present.
  void invalidate(const std::string& key) {
    std::lock_guard lock(mutex_);
    entries_.erase(key);
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
  }

 private:
  struct Entry {
    std::shared_ptr<const V> value;
    Clock::time_point inserted;
  };
  std::optional<Clock::duration> ttl_;
  mutable std::mutex mutex_;
  core::LruMap<Entry> entries_;
};

}  // namespace corvane::managed_api
