#pragma once
// A bound the whole process shares (bytes in flight, descriptors, connections, keys) with each
// owner's bounded share of it: a use is taken only when both the owner's share and the total have
// room, so no one owner can hold more than its share, and what one owner holds is never counted
// against another. Thread-safe; no caller holds the lock past a call.
//
// A bound split per owner first and then per client (the bytes a run's clients hold) also counts
// each client's use (Owner::client_of) in its owner's: an organization's clients together hold at
// most its share, however many clients its requests name. A self-hosted node, the one owner of its
// process, may hold the whole bound, its clients each an owner's share.

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/owner.hpp"

namespace corvane::core {

class OwnerBound {
 public:
  // `total` for all owners together, `share` for any one owner (at most `total`).
  OwnerBound(std::uint64_t total, std::uint64_t share)
      : total_(total), share_(share < total ? share : total), client_share_(share_) {}

  // Split per owner, then per client: `share` for one owner's uses and its clients' together (the
  // node: `total`), `client_share` for one client of an owner (at most `share`; a client of the
  // node: `share`).
  struct PerClient {
    std::uint64_t client_share = 0;
  };
  OwnerBound(std::uint64_t total, std::uint64_t share, PerClient per_client)
      : total_(total),
        share_(share < total ? share : total),
        client_share_(per_client.client_share < share_ ? per_client.client_share : share_),
        per_client_(true) {}

  // Takes `units` for the owner when its share (and its owner's) and the total all have room;
  // false otherwise.
  bool try_take(const Owner& owner, std::uint64_t units) {
    std::lock_guard lock(mutex_);
    auto held_at = held_.find(owner);
    if (held_at == held_.end()) held_at = held_.emplace(owner, 0).first;
    auto& held = held_at->second;
    auto within_at = within_.end();
    if (per_client_) {
      within_at = within_.find(owner.within_key());
      if (within_at == within_.end()) {
        within_at = within_.emplace(std::string(owner.within_key()), 0).first;
      }
    }
    std::uint64_t* within = per_client_ ? &within_at->second : nullptr;
    const bool room = units <= share_of(owner) - held && units <= total_ - used_ &&
                      (within == nullptr || units <= within_share(owner) - *within);
    if (!room) {
      if (held == 0) let_go(held_, held_at);
      if (within != nullptr && *within == 0) let_go(within_, within_at);
      return false;
    }
    held += units;
    used_ += units;
    if (within != nullptr) *within += units;
    return true;
  }

  // Gives back what `try_take` took (never more than the owner holds).
  void give_back(const Owner& owner, std::uint64_t units) {
    std::lock_guard lock(mutex_);
    const auto it = held_.find(owner);
    if (it == held_.end()) return;
    const auto returned = units < it->second ? units : it->second;
    it->second -= returned;
    used_ -= returned;
    if (it->second == 0) let_go(held_, it);
    if (!per_client_) return;
    const auto in = within_.find(owner.within_key());
    if (in == within_.end()) return;
    in->second -= returned < in->second ? returned : in->second;
    if (in->second == 0) let_go(within_, in);
  }

  std::uint64_t held(const Owner& owner) const {
    std::lock_guard lock(mutex_);
    const auto it = held_.find(owner);
    return it == held_.end() ? 0 : it->second;
  }
  // What an owner's uses and its clients' hold together (split per client; else held(owner)).
  std::uint64_t held_within(const Owner& owner) const {
    std::lock_guard lock(mutex_);
    if (!per_client_) {
      const auto it = held_.find(owner);
      return it == held_.end() ? 0 : it->second;
    }
    const auto it = within_.find(owner.within_key());
    return it == within_.end() ? 0 : it->second;
  }
  std::uint64_t used() const {
    std::lock_guard lock(mutex_);
    return used_;
  }
  std::uint64_t total() const { return total_; }
  std::uint64_t share() const { return share_; }
  std::uint64_t client_share() const { return client_share_; }

  // The most `owner` itself may hold: a client of an organization (or of traffic without
  // credentials) the client share, any other owner or client an owner's share.
  std::uint64_t share_of(const Owner& owner) const {
    const bool of_node = owner.within_kind() == Owner::Kind::Node;
    return per_client_ && owner.kind() == Owner::Kind::Client && !of_node ? client_share_ : share_;
  }
  // The most the owner `owner` is one of may hold with all its clients: the node the whole bound.
  std::uint64_t within_share(const Owner& owner) const {
    return owner.within_kind() == Owner::Kind::Node ? total_ : share_;
  }

 private:
  const std::uint64_t total_;
  const std::uint64_t share_;
  const std::uint64_t client_share_;
  const bool per_client_ = false;
  mutable std::mutex mutex_;
  // An entry that holds nothing is kept while the map has no more than kIdleKept entries, so
  // that the owners that come again and again (every request of the same client) take and give
  // back without an entry made and dropped each time; past that it goes at once.
  static constexpr std::size_t kIdleKept = 64;
  template <class Map>
  static void let_go(Map& map, typename Map::iterator it) {
    if (map.size() > kIdleKept) map.erase(it);
  }
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const noexcept {
      return std::hash<std::string_view>{}(key);
    }
  };
  std::unordered_map<Owner, std::uint64_t, OwnerHash> held_;
  // Split per client: what each owner holds with its clients, by the owner's key.
  std::unordered_map<std::string, std::uint64_t, KeyHash, std::equal_to<>> within_;
  std::uint64_t used_ = 0;
};

}  // namespace corvane::core
