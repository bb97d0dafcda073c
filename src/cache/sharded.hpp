#pragma once
// The concurrent containers of the message cache: a hash map split into shards, each behind its
// own mutex, and a key-bounded variant that keeps least-recently-used order per shard and tells a
// listener about every key it drops. No operation takes more than one shard lock, and the
// listener always runs after that lock is released.

#include <array>
#include <atomic>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/uuid.hpp"

namespace corvane::cache {

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept {
    return std::hash<std::string_view>{}(s);
  }
};

struct UuidHash {
  std::size_t operator()(const Uuid& u) const noexcept {
    std::uint64_t a = 0, b = 0;
    for (int i = 0; i < 8; ++i) a = (a << 8) | u.bytes[static_cast<std::size_t>(i)];
    for (int i = 8; i < 16; ++i) b = (b << 8) | u.bytes[static_cast<std::size_t>(i)];
    return static_cast<std::size_t>(a ^ (b * 0x9E3779B97F4A7C15ULL));
  }
};

template <class K>
using HashFor = std::conditional_t<std::is_same_v<K, std::string>, TextHash, UuidHash>;
template <class K>
using EqualFor = std::conditional_t<std::is_same_v<K, std::string>, std::equal_to<>,
                                    std::equal_to<K>>;

inline constexpr std::size_t kShards = 64;

template <class K, class V>
class ShardedMap {
 public:
  template <class Q>
  std::optional<V> find(const Q& key) const {
    const auto& s = shard(key);
    std::lock_guard lock(s.mutex);
    auto it = s.map.find(key);
    if (it == s.map.end()) return std::nullopt;
    return it->second;
  }

  template <class Q>
  bool contains(const Q& key) const {
    const auto& s = shard(key);
    std::lock_guard lock(s.mutex);
    return s.map.find(key) != s.map.end();
  }

  // The value under the key, made by `make()` when absent; `created` tells which.
  template <class Make>
  V get_or_insert(const K& key, Make&& make, bool* created = nullptr) {
    auto& s = shard(key);
    std::lock_guard lock(s.mutex);
    auto it = s.map.find(key);
    if (created) *created = it == s.map.end();
    if (it == s.map.end()) it = s.map.emplace(key, make()).first;
    return it->second;
  }

  void insert_or_assign(const K& key, V value) {
    auto& s = shard(key);
    std::lock_guard lock(s.mutex);
    s.map.insert_or_assign(key, std::move(value));
  }

  // Runs `fn(V*)` under the entry's shard lock; null when absent. Returns what fn returns.
  template <class Q, class Fn>
  auto with(const Q& key, Fn&& fn) {
    auto& s = shard(key);
    std::lock_guard lock(s.mutex);
    auto it = s.map.find(key);
    return fn(it == s.map.end() ? static_cast<V*>(nullptr) : &it->second);
  }

  // Like `with`, but `fn(std::optional<V>&)` may create or clear the entry.
  template <class Fn>
  auto upsert(const K& key, Fn&& fn) {
    auto& s = shard(key);
    std::lock_guard lock(s.mutex);
    auto it = s.map.find(key);
    std::optional<V> slot;
    if (it != s.map.end()) slot = std::move(it->second);
    auto result = fn(slot);
    if (slot) {
      if (it != s.map.end()) it->second = std::move(*slot);
      else s.map.emplace(key, std::move(*slot));
    } else if (it != s.map.end()) {
      s.map.erase(it);
    }
    return result;
  }

  template <class Q>
  bool erase(const Q& key) {
    auto& s = shard(key);
    std::lock_guard lock(s.mutex);
    auto it = s.map.find(key);
    if (it == s.map.end()) return false;
    s.map.erase(it);
    return true;
  }

  // Erases the entry when `pred(value)` holds, under the shard lock.
  template <class Q, class Pred>
  bool erase_if(const Q& key, Pred&& pred) {
    auto& s = shard(key);
    std::lock_guard lock(s.mutex);
    auto it = s.map.find(key);
    if (it == s.map.end() || !pred(it->second)) return false;
    s.map.erase(it);
    return true;
  }

  // Visits entries shard by shard, one shard lock at a time, until `fn(key, value)` returns false.
  template <class Fn>
  void scan(Fn&& fn) const {
    for (const auto& s : shards_) {
      std::lock_guard lock(s.mutex);
      for (const auto& [k, v] : s.map) {
        if (!fn(k, v)) return;
      }
    }
  }

  // Removes every entry for which `pred(value)` holds.
  template <class Pred>
  void purge(Pred&& pred) {
    for (auto& s : shards_) {
      std::lock_guard lock(s.mutex);
      std::erase_if(s.map, [&](const auto& e) { return pred(e.second); });
    }
  }

  std::size_t size() const {
    std::size_t n = 0;
    for (const auto& s : shards_) {
      std::lock_guard lock(s.mutex);
      n += s.map.size();
    }
    return n;
  }

 private:
  struct alignas(64) Shard {
    mutable std::mutex mutex;
    std::unordered_map<K, V, HashFor<K>, EqualFor<K>> map;
  };
  template <class Q>
  Shard& shard(const Q& key) {
    return shards_[HashFor<K>{}(key) % kShards];
  }
  template <class Q>
  const Shard& shard(const Q& key) const {
    return shards_[HashFor<K>{}(key) % kShards];
  }
  std::array<Shard, kShards> shards_;
};

// A counter added to from many threads: each thread adds on a cache line of its own stripe, a
// read sums the stripes.
class StripedCounter {
 public:
  void add(std::uint64_t n = 1) {
    stripes_[stripe()].value.fetch_add(n, std::memory_order_relaxed);
  }
  std::uint64_t load() const {
    std::uint64_t sum = 0;
    for (const auto& s : stripes_) sum += s.value.load(std::memory_order_relaxed);
    return sum;
  }

 private:
  static std::size_t stripe() {
    static std::atomic<std::size_t> next{0};
    thread_local const std::size_t mine = next.fetch_add(1, std::memory_order_relaxed) % 16;
    return mine;
  }
  struct alignas(64) Stripe {
    std::atomic<std::uint64_t> value{0};
  };
  std::array<Stripe, 16> stripes_;
};

enum class RemovalCause { Explicit, Replaced, Capacity };

// Text keys to values, at most `capacity` keys in all; each shard holds its share and drops its
// least recently used key when a new one arrives.
template <class V>
class BoundedLru {
 public:
  using Listener = std::function<void(const std::string&, const V&, RemovalCause)>;

  BoundedLru(std::size_t capacity, Listener listener) : listener_(std::move(listener)) {
    if (capacity < kShards) capacity = kShards;
    for (std::size_t i = 0; i < kShards; ++i) {
      shards_[i].capacity = capacity / kShards + (i < capacity % kShards ? 1 : 0);
    }
  }

  std::optional<V> get(std::string_view key) {
    auto& s = shard(key);
    std::lock_guard lock(s.mutex);
    auto it = s.index.find(key);
    if (it == s.index.end()) return std::nullopt;
    s.order.splice(s.order.begin(), s.order, it->second);
    return it->second->second;
  }

  bool contains(std::string_view key) const {
    const auto& s = shard(key);
    std::lock_guard lock(s.mutex);
    return s.index.find(key) != s.index.end();
  }

  // The value under the key, made by `make()` when absent (`created` set then); a full shard
  // drops its least recently used key for it, reported to the listener after the lock.
  template <class Make>
  V get_or_insert(std::string_view key, Make&& make, bool& created) {
    auto& s = shard(key);
    std::optional<std::pair<std::string, V>> dropped;
    V value;
    {
      std::lock_guard lock(s.mutex);
      auto it = s.index.find(key);
      created = it == s.index.end();
      if (!created) {
        s.order.splice(s.order.begin(), s.order, it->second);
        return it->second->second;
      }
      if (s.index.size() >= s.capacity) {
        auto last = std::prev(s.order.end());
        s.index.erase(std::string_view(last->first));
        dropped.emplace(std::move(last->first), std::move(last->second));
        s.order.erase(last);
      }
      value = make();
      s.order.emplace_front(std::string(key), value);
      s.index.emplace(std::string_view(s.order.front().first), s.order.begin());
    }
    size_.fetch_add(1, std::memory_order_relaxed);
    if (dropped) {
      size_.fetch_sub(1, std::memory_order_relaxed);
      listener_(dropped->first, dropped->second, RemovalCause::Capacity);
    }
    return value;
  }

  // Removes the key, when it still holds `expected` (any value when null).
  bool remove(std::string_view key, const V* expected = nullptr) {
    auto& s = shard(key);
    std::optional<std::pair<std::string, V>> removed;
    {
      std::lock_guard lock(s.mutex);
      auto it = s.index.find(key);
      if (it == s.index.end()) return false;
      if (expected && !(it->second->second == *expected)) return false;
      auto pos = it->second;
      s.index.erase(it);
      removed.emplace(std::move(pos->first), std::move(pos->second));
      s.order.erase(pos);
    }
    size_.fetch_sub(1, std::memory_order_relaxed);
    listener_(removed->first, removed->second, RemovalCause::Explicit);
    return true;
  }

  // Copies of up to `limit` entries, shard by shard from shard `*cursor` on (wrapping round),
  // most recently used first within a shard. `*cursor` is left at the first shard not fully
  // visited, so repeated calls walk the whole map a bounded step at a time.
  std::vector<std::pair<std::string, V>> next(std::size_t limit, std::size_t* cursor) const {
    std::vector<std::pair<std::string, V>> out;
    const std::size_t start = *cursor % kShards;
    for (std::size_t step = 0; step < kShards; ++step) {
      const std::size_t index = (start + step) % kShards;
      const auto& s = shards_[index];
      std::lock_guard lock(s.mutex);
      for (const auto& e : s.order) {
        if (out.size() >= limit) {
          *cursor = index;
          return out;
        }
        out.emplace_back(e.first, e.second);
      }
    }
    *cursor = start;
    return out;
  }

  std::size_t size() const { return size_.load(std::memory_order_relaxed); }

 private:
  struct alignas(64) Shard {
    mutable std::mutex mutex;
    std::size_t capacity = 1;
    std::list<std::pair<std::string, V>> order;
    std::unordered_map<std::string_view, typename std::list<std::pair<std::string, V>>::iterator,
                       TextHash, std::equal_to<>>
        index;
  };
  Shard& shard(std::string_view key) { return shards_[TextHash{}(key) % kShards]; }
  const Shard& shard(std::string_view key) const { return shards_[TextHash{}(key) % kShards]; }

  Listener listener_;
  std::array<Shard, kShards> shards_;
  std::atomic<std::size_t> size_{0};
};

}  // namespace corvane::cache
