#pragma once
// A process-wide bound with each owner's bounded share (core::OwnerBound), where a self-hosted
// node, the one owner of its process, may take the whole: its share would only lower the bound
// it already has. Organizations and clients without credentials each hold at most their share.

#include <cstdint>

#include "core/owner.hpp"
#include "core/owner_bound.hpp"

namespace corvane::core {

class OwnerLimit {
 public:
  OwnerLimit(std::uint64_t total, std::uint64_t share) : shared_(total, share), node_(total, total) {}

  bool try_take(const Owner& owner, std::uint64_t units) { return of(owner).try_take(owner, units); }
  void give_back(const Owner& owner, std::uint64_t units) { of(owner).give_back(owner, units); }
  std::uint64_t held(const Owner& owner) const { return of(owner).held(owner); }
  std::uint64_t total() const { return shared_.total(); }
  std::uint64_t share() const { return shared_.share(); }

 private:
  OwnerBound& of(const Owner& owner) {
    return owner.kind() == Owner::Kind::Node ? node_ : shared_;
  }
  const OwnerBound& of(const Owner& owner) const {
    return owner.kind() == Owner::Kind::Node ? node_ : shared_;
  }

  OwnerBound shared_;
  OwnerBound node_;
};

}  // namespace corvane::core
