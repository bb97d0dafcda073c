#pragma once
// A bound the whole process shares (bytes in flight, descriptors, connections, keys) with each
// owner's bounded share of it: a use is taken only when both the owner's share and the total have
// room, so no one owner can hold more than its share, and what one owner holds is never counted
// against another. Thread-safe; no caller holds the lock past a call.

#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "core/owner.hpp"

namespace corvane::core {

class OwnerBound {
 public:
  // `total` for all owners together, `share` for any one owner (at most `total`).
  OwnerBound(std::uint64_t total, std::uint64_t share)
      : total_(total), share_(share < total ? share : total) {}

  // Takes `units` for the owner when its share and the total both have room; false otherwise.
  bool try_take(const Owner& owner, std::uint64_t units) {
    std::lock_guard lock(mutex_);
    auto& held = held_[owner];
    if (units > share_ - held || units > total_ - used_) {
      if (held == 0) held_.erase(owner);
      return false;
    }
    held += units;
    used_ += units;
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
    if (it->second == 0) held_.erase(it);
  }

  std::uint64_t held(const Owner& owner) const {
    std::lock_guard lock(mutex_);
    const auto it = held_.find(owner);
    return it == held_.end() ? 0 : it->second;
  }
  std::uint64_t used() const {
    std::lock_guard lock(mutex_);
    return used_;
  }
  std::uint64_t total() const { return total_; }
  std::uint64_t share() const { return share_; }

 private:
  const std::uint64_t total_;
  const std::uint64_t share_;
  mutable std::mutex mutex_;
  std::unordered_map<Owner, std::uint64_t, OwnerHash> held_;
  std::uint64_t used_ = 0;
};

}  // namespace corvane::core
