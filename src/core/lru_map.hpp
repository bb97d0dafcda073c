#pragma once
// A map of bounded size that drops the entry used longest ago: the per-connection caches of
// prepared statements. The caller closes what `insert` pushes out.

#include <cstddef>
#include <list>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace corvane::core {

template <class V>
class LruMap {
 public:
  explicit LruMap(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  // The value under the key, now the most recently used; null when absent.
  V* find(const std::string& key) {
    auto it = entries_.find(key);
    if (it == entries_.end()) return nullptr;
    order_.splice(order_.begin(), order_, it->second.position);
    return &it->second.value;
  }

  // Adds an absent key; returns the value pushed out when the map was full.
  std::optional<V> insert(std::string key, V value) {
    std::optional<V> evicted;
    if (entries_.size() >= capacity_) {
      auto oldest = entries_.find(order_.back());
      evicted = std::move(oldest->second.value);
      entries_.erase(oldest);
      order_.pop_back();
    }
    order_.push_front(key);
    entries_.emplace(std::move(key), Entry{std::move(value), order_.begin()});
    return evicted;
  }

  // Removes the key; false when it was absent.
  bool erase(const std::string& key) {
    auto it = entries_.find(key);
    if (it == entries_.end()) return false;
    order_.erase(it->second.position);
    entries_.erase(it);
    return true;
  }

  std::size_t size() const { return entries_.size(); }

  template <class F>
  void for_each(F&& f) {
    for (auto& [key, entry] : entries_) f(entry.value);
  }

 private:
  struct Entry {
    V value;
    std::list<std::string>::iterator position;
  };
  std::size_t capacity_;
  std::unordered_map<std::string, Entry> entries_;
  std::list<std::string> order_;  // front: used last
};

}  // namespace corvane::core
