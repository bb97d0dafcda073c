#pragma once
// The connections a route took over (WebSocket sessions), each while it waits for its client's
// next message, for the connection cap: at the cap one that has been idle past the grace gives
// way to a new connection before any connection with a request or a message under way, a client
// address at its share of the cap gives way among its own, and the address holding the most gives
// way to one holding less than an even share whatever the grace. They stand in the process's
// GivingWayOrder beside the listeners' own connections.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "http_server/giving_way_order.hpp"

namespace corvane::http_server {

class IdleUpgrades {
 public:
  using Clock = std::chrono::steady_clock;
  class Entry;

  // The one every listener of the process uses. Never destroyed.
  static IdleUpgrades& process();

  // Listed in `places` (the process's when none is given).
  explicit IdleUpgrades(GivingWayOrder& places = GivingWayOrder::process());

  // Lists a taken-over connection counted in `share` (its client address's share of the cap,
  // ConnectionShares); `end` closes it and may be called from any thread, at most once. The
  // connection stays listed while the handle lives.
  std::shared_ptr<Entry> enlist(std::uint64_t share, std::function<void()> end);
  // The connection waits for its client's next message from now on / has one under way.
  void idle(Entry& entry);
  void active(Entry& entry);

 private:
  GivingWayOrder& places_;
};

}  // namespace corvane::http_server
