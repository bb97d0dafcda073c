#pragma once
// Whose share of the hub's node-wide structures a use counts in, and the bookkeeping of shares
// that give way from the top: an owner's organization key as one value however it is spelled,
// and the usage of every owner with the largest at hand, so that a full structure takes room from
// whoever holds the most and a small owner is never emptied by a large one.

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "core/owner.hpp"
#include "realtime/text_keys.hpp"

namespace corvane::realtime {

// The owner an organization key names: the organization, as its UUID value, when the key is one
// in any of its spellings ("org:<uuid>", `Owner::key()`); otherwise the key itself, a namespace
// of a self-hosted node ("key:<text>").
std::string organization_share_key(std::string_view org);

// Amounts held per owner (a text key), with the owner that holds the most. Not thread-safe: the
// structure it serves guards it with its own lock.
class LargestShares {
 public:
  void add(std::string_view owner, std::size_t amount);
  // Gives back at most what the owner holds; an owner left with nothing is forgotten.
  void remove(std::string_view owner, std::size_t amount);
  std::size_t held(std::string_view owner) const;
  std::size_t total() const { return total_; }
  std::size_t owners() const { return held_.size(); }
  // The owner holding the most; nothing when nobody holds anything. Of owners holding as much,
  // the one whose key sorts last.
  std::optional<std::string_view> largest() const;
  // The same among the owners other than `besides`.
  std::optional<std::string_view> largest(std::string_view besides) const;

 private:
  void place(const std::string& owner, std::size_t before, std::size_t after);

  TextMap<std::size_t> held_;
  // (amount, owner), largest last.
  std::set<std::pair<std::size_t, std::string>> by_amount_;
  std::size_t total_ = 0;
};

}  // namespace corvane::realtime
