/*
 * Keeps each owner's amount twice, in a map for lookup by key and in a set ordered by amount, so
 * the largest holder is found without a scan. Both `add` and `remove` update the map and the
 * total, then call `place` to move the owner's pair in the set.
 */
#include "realtime/shares.hpp"

#include "core/uuid.hpp"

namespace corvane::realtime {

std::string organization_share_key(std::string_view org) {
  if (auto uuid = parse_uuid(org)) return Owner::organization(*uuid).key();
  return "key:" + std::string(org);
}

void LargestShares::place(const std::string& owner, std::size_t before, std::size_t after) {
  // The old amount is part of the pair's key, so it must be exact: going from 5 to 8 erases {5,
  // owner} and inserts {8, owner}. Zero amounts are never stored.
  if (before > 0) by_amount_.erase({before, owner});
  if (after > 0) by_amount_.emplace(after, owner);
}

void LargestShares::add(std::string_view owner, std::size_t amount) {
  if (amount == 0) return;
  auto it = held_.find(owner);
  if (it == held_.end()) it = held_.emplace(std::string(owner), 0).first;
  const std::size_t before = it->second;
  it->second += amount;
  total_ += amount;
  place(it->first, before, it->second);
}

void LargestShares::remove(std::string_view owner, std::size_t amount) {
  auto it = held_.find(owner);
  if (it == held_.end()) return;
  const std::size_t before = it->second;
  // Capped so the unsigned amounts cannot wrap: removing 8 from 5 takes 5.
  const std::size_t taken = amount < before ? amount : before;
  it->second -= taken;
  total_ -= taken;
  place(it->first, before, it->second);
  if (it->second == 0) held_.erase(it);
}

std::size_t LargestShares::held(std::string_view owner) const {
  auto it = held_.find(owner);
  return it == held_.end() ? 0 : it->second;
}

std::optional<std::string_view> LargestShares::largest() const {
  if (by_amount_.empty()) return std::nullopt;
  // The view points into the set's own string and dies when this owner's amount next changes.
  return std::string_view(std::prev(by_amount_.end())->second);
}

std::optional<std::string_view> LargestShares::largest(std::string_view besides) const {
  for (auto it = by_amount_.rbegin(); it != by_amount_.rend(); ++it) {
    if (it->second != besides) return std::string_view(it->second);
  }
  return std::nullopt;
}

}  // namespace corvane::realtime
