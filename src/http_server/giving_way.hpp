#pragma once
// Which open connections may give way to a new one at the connection cap: the rule the order of
// those that hold a place without a request under way (GivingWayOrder) is asked by.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace corvane::http_server {

struct GivingWay {
  // Whose connections may give way: every share of the cap alike (client networks,
  // ConnectionShares); those of one share; or those of the shares holding at least
  // `heavier_from` connections, `share` aside, the share holding the most first.
  enum class Among : std::uint8_t { everyone, one_share, heavier };
  Among among = Among::everyone;
  std::uint64_t share = 0;
  std::size_t heavier_from = 0;
  // Everyone, one share: a connection reading its request (or a WebSocket idle) for no longer than
  // `grace` keeps its place, and with `by_rate` a body arriving at the minimum rate or faster too.
  // The heavier shares give way whatever their grace and rate.
  std::chrono::milliseconds grace{0};
  bool by_rate = false;
};

// By the grace and the minimum rate: a connection of `share`, or of any share with 0.
inline GivingWay by_the_grace(std::uint64_t share, std::chrono::milliseconds grace,
                              bool by_rate) {
  GivingWay rule;
  rule.among = share != 0 ? GivingWay::Among::one_share : GivingWay::Among::everyone;
  rule.share = share;
  rule.grace = grace;
  rule.by_rate = by_rate;
  return rule;
}

}  // namespace corvane::http_server
