#pragma once
// A cache the whole process shares, keyed by owner and key. Each owner keeps its entries in the
// order they were stored and holds at most its share of them (a self-hosted node, the one owner
// of its process, may hold every entry): a new entry past the share pushes out the owner's own
// oldest, and one that finds the cache full only does so when the owner has any (else it is not
// kept), so no owner's entries ever push out another's. An entry is found while younger than
// the time to live asked for (a clock reading before it was stored still finds it) and swept
// once older than the one it was stored with. Thread-safe; values are copied out, and what
// leaves the cache is destroyed after the lock is released.

#include <chrono>
#include <cstddef>
#include <iterator>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/owner.hpp"

namespace corvane::core {

template <class V>
class OwnerCache {
 public:
  using Clock = std::chrono::steady_clock;

  OwnerCache(std::size_t capacity, std::size_t share)
      : capacity_(capacity), share_(share < capacity ? share : capacity) {}

  std::optional<V> find(const Owner& owner, const std::string& key, Clock::duration ttl,
                        Clock::time_point now = Clock::now()) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(entry_key(owner, key));
    if (it == entries_.end()) return std::nullopt;
    if (now > it->second.stored && now - it->second.stored >= ttl) return std::nullopt;
    return it->second.value;
  }

  void store(const Owner& owner, const std::string& key, Clock::duration ttl, V value,
             Clock::time_point now = Clock::now()) {
    std::vector<V> dropped;  // freed after the lock
    std::lock_guard lock(mutex_);
    const std::string full = entry_key(owner, key);
    if (auto it = entries_.find(full); it != entries_.end()) remove(it, dropped);
    auto& order = orders_[owner.key()];
    const std::size_t share = owner.kind() == Owner::Kind::Node ? capacity_ : share_;
    while (!order.empty() && (order.size() >= share || entries_.size() >= capacity_)) {
      remove(entries_.find(order.front()), dropped);
    }
    if (entries_.size() >= capacity_ || order.size() >= share) {
      if (order.empty()) orders_.erase(owner.key());
      return;
    }
    order.push_back(full);
    entries_.emplace(full, Entry{now, ttl, std::move(value), owner.key(), std::prev(order.end())});
  }

  // Drops the entries older than the time to live they were stored with.
  void sweep(Clock::time_point now = Clock::now()) {
    std::vector<V> dropped;
    std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      auto next = std::next(it);
      if (now > it->second.stored && now - it->second.stored >= it->second.ttl) remove(it, dropped);
      it = next;
    }
    std::erase_if(orders_, [](const auto& order) { return order.second.empty(); });
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
  }
  // The entries the owner holds.
  std::size_t held(const Owner& owner) const {
    std::lock_guard lock(mutex_);
    const auto it = orders_.find(owner.key());
    return it == orders_.end() ? 0 : it->second.size();
  }
  std::size_t capacity() const { return capacity_; }
  std::size_t share() const { return share_; }

  void clear() {
    decltype(entries_) gone;
    std::lock_guard lock(mutex_);
    gone.swap(entries_);
    orders_.clear();
  }

 private:
  struct Entry {
    Clock::time_point stored;
    Clock::duration ttl;
    V value;
    std::string owner;
    std::list<std::string>::iterator place;
  };
  using Entries = std::unordered_map<std::string, Entry>;

  static std::string entry_key(const Owner& owner, const std::string& key) {
    std::string full = owner.key();
    full += '\n';
    full += key;
    return full;
  }

  // Removes an entry and its place in its owner's order (an order left empty stays for the
  // caller to drop); its value goes to `dropped`.
  void remove(typename Entries::iterator it, std::vector<V>& dropped) {
    orders_.at(it->second.owner).erase(it->second.place);
    dropped.push_back(std::move(it->second.value));
    entries_.erase(it);
  }

  const std::size_t capacity_;
  const std::size_t share_;
  mutable std::mutex mutex_;
  Entries entries_;
  std::unordered_map<std::string, std::list<std::string>> orders_;
};

}  // namespace corvane::core
