/*
 * Keeps versioned, optionally expiring values in process memory, so they are gone when the process
 * ends. Each operation turns its key into a tuple, finds that key's shard and does its whole
 * read-check-write under the shard's lock, which makes version checks atomic. Expired entries
 * count as absent for reads and writes, and are removed or overwritten only when their key is next
 * used.
 */
#include "state/memory_state.hpp"

#include <array>
#include <functional>
#include <map>
#include <mutex>
#include <tuple>

#include "config/types/state_set.hpp"
#include "state/state_record.hpp"

namespace corvane::state {
namespace {

struct Entry {
  boost::json::value value;
  std::int64_t version = 0;
  std::optional<std::uint64_t> expires_at;
  // The expiry moment itself is already expired: with 100, an entry is live at 99 and dead at 100.
  // No expiry means it lives until deleted.
  bool live(std::uint64_t now) const { return !expires_at || now < *expires_at; }
};

using Key = std::tuple<std::string, std::string, std::string>;

// Keys spread over shards, each with its own lock: operations on one key are serialised and
// keys of different shards proceed in parallel. Critical sections never wait on anything else.
struct Shard {
  std::mutex mutex;
  std::map<Key, Entry> entries;
};

constexpr std::size_t kShards = 64;

struct Store {
  std::array<Shard, kShards> shards;
  // Equal keys always reach the same shard, which the per-key locking relies on. The factors make
  // the position of each part count, and overflow just wraps because the type is unsigned. A hash
  // of 130 lands in shard 2.
  Shard& shard_of(const Key& k) {
    const std::size_t h = std::hash<std::string>{}(std::get<0>(k)) * 31 +
                          std::hash<std::string>{}(std::get<1>(k)) * 17 +
                          std::hash<std::string>{}(std::get<2>(k));
    return shards[h % kShards];
  }
};

Store& store() {
  // The language makes this initialisation happen once even when threads race to it.
  static Store s;  // created by the first operation, lives until the process ends
  return s;
}

Key key_of(const StateKey& k) { return {k.org_id, k.namespace_, k.key}; }

}  // namespace

std::optional<StoredState> memory_state_read(const StateKey& key, std::uint64_t now) {
  const Key k = key_of(key);
  Shard& shard = store().shard_of(k);
  std::lock_guard lock(shard.mutex);
  auto it = shard.entries.find(k);
  if (it == shard.entries.end()) return std::nullopt;
  if (!it->second.live(now)) {
    shard.entries.erase(it);
    return std::nullopt;
  }
  return StoredState{it->second.value, it->second.version};
}

// Size and ttl are checked before the lock is taken, so bad input changes nothing. An advance
// ignores the expected version.
std::expected<boost::json::object, std::string> memory_state_write(
    const StateKey& key, const config::StateSet& set, bool advance, std::uint64_t now) {
  if (auto ok = check_value_size(set.value); !ok) return std::unexpected(ok.error());
  auto expiry = ttl_expiry(set.ttl, now);
  if (!expiry) return std::unexpected(expiry.error());
  const Key k = key_of(key);
  Shard& shard = store().shard_of(k);
  std::lock_guard lock(shard.mutex);
  auto it = shard.entries.find(k);
  if (it != shard.entries.end()) {
    Entry& e = it->second;
    const bool expired = !e.live(now);
    if (advance) {
      // An expired value takes no part in the comparison; the new value simply replaces it.
      e.value = expired ? set.value : boost::json::value(advance_max(e.value, set.value));
    } else {
      if (set.expected_version) {
        // An expired entry counts as version 0, the same as an absent one, so expecting 0 means
        // "create only". With live version 4, expecting 3 is a conflict, while expecting 4
        // succeeds and stores version 5.
        const std::int64_t current = expired ? 0 : e.version;
        if (*set.expected_version != current) {
          return std::unexpected("state cas conflict: expected version " +
                                 std::to_string(*set.expected_version) + ", found " +
                                 std::to_string(current));
        }
      }
      e.value = set.value;
    }
    // Versions restart after expiry: a dead entry at version 7 becomes 1, not 8.
    e.version = expired ? 1 : e.version + 1;
    // The expiry computed for this write replaces the earlier one.
    e.expires_at = *expiry;
    if (advance) return advance_output(e.version, e.value);
    return set_output(e.version);
  }
  if (!advance && set.expected_version && *set.expected_version != 0) {
    return std::unexpected("state cas conflict: expected version " +
                           std::to_string(*set.expected_version) + ", found 0 (absent)");
  }
  Entry& e = shard.entries[k];
  e = Entry{set.value, 1, *expiry};
  if (advance) return advance_output(1, e.value);
  return set_output(1);
}

// Expiry is not looked at, so deleting an expired entry that is still stored returns true.
bool memory_state_delete(const StateKey& key) {
  const Key k = key_of(key);
  Shard& shard = store().shard_of(k);
  std::lock_guard lock(shard.mutex);
  return shard.entries.erase(k) > 0;
}

// Handles the whole batch under one lock, so no other call on this key can come between two ids.
// The flags are in the order of the ids.
std::expected<std::vector<bool>, std::string> memory_seen_many(
    const StateKey& key, const std::optional<std::string>& ttl, const std::vector<std::string>& ids,
    std::uint64_t now) {
  auto expiry = ttl_expiry(ttl, now);
  if (!expiry) return std::unexpected(expiry.error());
  const Key k = key_of(key);
  Shard& shard = store().shard_of(k);
  std::lock_guard lock(shard.mutex);
  auto it = shard.entries.find(k);
  boost::json::array set;
  const bool exists = it != shard.entries.end();
  const bool live = exists && it->second.live(now);
  // Works on a copy, so the size check below can fail without changing the stored entry. An
  // absent, expired or non-array value starts from an empty set.
  if (live && it->second.value.is_array()) set = it->second.value.get_array();
  std::vector<bool> flags;
  flags.reserve(ids.size());
  // Ids go into the same set one after another, so a repeated id in the batch meets its earlier
  // occurrence.
  for (const auto& id : ids) flags.push_back(insert_seen_id(set, boost::json::value(id)));
  boost::json::value stored(std::move(set));
  if (auto ok = check_value_size(stored); !ok) return std::unexpected(ok.error());
  if (exists) {
    Entry& e = it->second;
    e.version = live ? e.version + 1 : 1;
    e.value = std::move(stored);
    // Every successful call sets one expiry for the whole set, not one for each id.
    e.expires_at = *expiry;
  } else {
    shard.entries[k] = Entry{std::move(stored), 1, *expiry};
  }
  return flags;
}

std::expected<boost::json::object, std::string> memory_state_seen(
    const StateKey& key, const std::string& id, const std::optional<std::string>& ttl,
    std::uint64_t now) {
  auto flags = memory_seen_many(key, ttl, {id}, now);
  if (!flags) return std::unexpected(flags.error());
  // One id was passed, so there is exactly one flag to take.
  return seen_output(flags->front());
}

// The reference serves only the error text; absent and expired keys give the same message.
std::expected<std::string, std::string> memory_state_read_text(const StateKey& key, std::uint64_t now,
                                                               std::string_view reference) {
  auto stored = memory_state_read(key, now);
  if (!stored) return std::unexpected("state key not found: " + std::string(reference));
  return value_text(stored->value);
}

}  // namespace corvane::state
