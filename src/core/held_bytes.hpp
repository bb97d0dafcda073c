#pragma once
// One holder's bytes of a process-wide byte bound (core::OwnerBound), under its owner: grown as
// what it builds grows and given back whole when the holder is dropped. One task uses a holder
// at a time; the bound it holds of is shared by every thread.

#include <cstdint>
#include <utility>

#include "core/owner.hpp"
#include "core/owner_bound.hpp"

namespace corvane::core {

class HeldBytes {
 public:
  // `bound` outlives the holder.
  HeldBytes(OwnerBound& bound, Owner owner) : bound_(bound), owner_(std::move(owner)) {}
  HeldBytes(const HeldBytes&) = delete;
  HeldBytes& operator=(const HeldBytes&) = delete;
  ~HeldBytes() {
    if (held_ > 0) bound_.give_back(owner_, held_);
  }

  // Holds `bytes` in all; false, holding what it held, when the owner's share or the bound has
  // no room for them.
  bool grow_to(std::uint64_t bytes) {
    if (bytes <= held_) return true;
    if (!bound_.try_take(owner_, bytes - held_)) return false;
    held_ = bytes;
    return true;
  }
  // Gives back what it holds past `bytes`.
  void shrink_to(std::uint64_t bytes) {
    if (bytes >= held_) return;
    bound_.give_back(owner_, held_ - bytes);
    held_ = bytes;
  }
  std::uint64_t held() const { return held_; }
  const Owner& owner() const { return owner_; }

 private:
  OwnerBound& bound_;
  Owner owner_;
  std::uint64_t held_ = 0;
};

}  // namespace corvane::core
