#pragma once
// Which open connections may give way to a new one at the connection cap, and which of them goes
// first: what the lists of connections that hold a place without a request under way (waiting
// ones, those reading a request, idle WebSockets) are asked by.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace corvane::http_server {

struct GivingWay {
  using Rep = std::chrono::steady_clock::rep;

  // The shares of the cap (client addresses, ConnectionShares) whose connections may give way,
  // each with how many connections it holds, sorted by share; empty: every share, all alike.
  std::vector<std::pair<std::uint64_t, std::size_t>> shares;
  // A connection reading its request (or a WebSocket idle) for no longer than this keeps its
  // place; a body arriving at `min_rate` bytes a second or faster too (UINT64_MAX: any body).
  std::chrono::milliseconds grace{0};
  std::uint64_t min_rate = UINT64_MAX;

  // How many connections the share holds, when its connections may give way (1 for every share
  // when `shares` is empty).
  std::optional<std::size_t> weight(std::uint64_t share) const {
    if (shares.empty()) return 1;
    const auto it = std::lower_bound(shares.begin(), shares.end(),
                                     std::pair<std::uint64_t, std::size_t>{share, 0});
    if (it == shares.end() || it->first != share) return std::nullopt;
    return it->second;
  }
};

// A connection that may give way: of a share holding `weight` connections, without a request
// done (or, for a WebSocket, a message under way) since `since` on the steady clock. Of two, the
// one of the share holding more goes first, then the one stalled longer.
struct Stalled {
  std::size_t weight = 0;
  GivingWay::Rep since = 0;

  bool before(const Stalled& other) const {
    return weight != other.weight ? weight > other.weight : since < other.since;
  }
};

}  // namespace corvane::http_server
