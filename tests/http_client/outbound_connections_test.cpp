// The node's bound of outbound connections: which idle connection makes room for a new one, what a
// connection refused at the bound or at its owner's share is told, and the idle time-out.

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/uuid.hpp"
#include "http_client/outbound_connections.hpp"

namespace corvane::http_client::detail {
namespace {

using namespace std::chrono_literals;

// Idle connections kept as the pools keep them: each holds its place until it is closed.
class FakeHolder : public IdleHolder {
 public:
  struct Idle {
    std::string owner;
    IdleClock::time_point since;
    OutboundSlot slot;
  };

  void keep(const Owner& owner, IdleClock::time_point since, OutboundSlot slot) {
    std::lock_guard lock(mutex_);
    idle_.push_back(Idle{owner.key(), since, std::move(slot)});
  }

  std::optional<IdleClock::time_point> oldest_idle(const std::string& owner) override {
    std::lock_guard lock(mutex_);
    const auto it = oldest_of(owner);
    if (it == idle_.end()) return std::nullopt;
    return it->since;
  }

  bool close_oldest_idle(const std::string& owner) override {
    std::lock_guard lock(mutex_);
    const auto it = oldest_of(owner);
    if (it == idle_.end()) return false;
    closed_.push_back(it->owner + "@" + std::to_string(it->since.time_since_epoch().count()));
    idle_.erase(it);
    return true;
  }

  void close_idle_before(IdleClock::time_point cutoff) override {
    std::lock_guard lock(mutex_);
    const auto now = IdleClock::now();
    std::erase_if(idle_, [&](const Idle& idle) {
      if (idle.since >= cutoff) return false;
      shortest_wait_ = std::min(shortest_wait_, now - idle.since);
      return true;
    });
    swept_.notify_all();
  }

  std::vector<std::string> closed() {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  std::size_t idle() {
    std::lock_guard lock(mutex_);
    return idle_.size();
  }
  // Waits (at most `deadline`) until no idle connection is left; the shortest time a connection
  // the sweeps closed had waited.
  std::optional<IdleClock::duration> wait_swept(std::chrono::milliseconds deadline) {
    std::unique_lock lock(mutex_);
    if (!swept_.wait_for(lock, deadline, [&] { return idle_.empty(); })) return std::nullopt;
    return shortest_wait_;
  }

 private:
  std::vector<Idle>::iterator oldest_of(const std::string& owner) {
    auto oldest = idle_.end();
    for (auto it = idle_.begin(); it != idle_.end(); ++it)
      if (it->owner == owner && (oldest == idle_.end() || it->since < oldest->since)) oldest = it;
    return oldest;
  }

  std::mutex mutex_;
  std::condition_variable swept_;
  std::vector<Idle> idle_;
  std::vector<std::string> closed_;
  IdleClock::duration shortest_wait_ = IdleClock::duration::max();
};

std::string named(const Owner& owner, IdleClock::time_point since) {
  return owner.key() + "@" + std::to_string(since.time_since_epoch().count());
}

// At the bound a new connection closes its owner's own oldest idle one, wherever it is kept, even
// when another owner holds more; an owner with none idle closes the oldest of the owner holding
// the most. Each case fills a bound of 8 (so an organization's share is 4).
TEST(OutboundConnections, AtTheBoundANewConnectionTakesTheRightIdleOnesPlace) {
  const auto a = Owner::organization(new_uuid_v4());
  const auto b = Owner::organization(new_uuid_v4());
  const auto c = Owner::organization(new_uuid_v4());
  const auto t0 = IdleClock::now() - 1h;
  const auto at = [&](int minutes) { return t0 + std::chrono::minutes(minutes); };
  struct Kept {
    const Owner* owner;
    int holder;   // 0 or 1
    int minutes;  // since when it is idle; < 0: in use
  };
  struct Case {
    const char* name;
    std::vector<Kept> kept;
    const Owner* opener;
    std::string closed;
  };
  const std::vector<Case> cases = {
      {"its own, though another holds more and older",
       {{&a, 0, 30}, {&a, 1, -1}, {&b, 0, 1}, {&b, 1, 2}, {&b, 0, -1}, {&b, 0, -1},
        {&c, 0, 3}, {&c, 0, -1}},
       &a, named(a, at(30))},
      {"its own oldest, in whichever holder",
       {{&a, 0, 20}, {&a, 1, 10}, {&a, 0, 15}, {&b, 0, 1}, {&b, 0, -1}, {&c, 1, -1},
        {&c, 1, -1}, {&c, 1, -1}},
       &a, named(a, at(10))},
      {"none of its own: the oldest of the owner holding the most",
       {{&a, 0, -1}, {&b, 0, 5}, {&b, 1, 4}, {&b, 0, -1}, {&b, 1, -1}, {&c, 0, 1},
        {&c, 0, 2}, {&c, 1, -1}},
       &a, named(b, at(4))},
      {"none of its own and the largest holder busy: the next holding the most",
       {{&a, 0, -1}, {&b, 0, -1}, {&b, 1, -1}, {&b, 0, -1}, {&b, 1, -1}, {&c, 0, 9},
        {&c, 0, 8}, {&c, 1, -1}},
       &a, named(c, at(8))},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    OutboundConnections bound(8, 1h);
    FakeHolder holders[2];
    const auto link0 = bound.add_holder(holders[0]);
    const auto link1 = bound.add_holder(holders[1]);
    std::vector<OutboundSlot> in_use;
    for (const auto& kept : k.kept) {
      auto slot = bound.open(*kept.owner);
      ASSERT_TRUE(slot) << slot.error();
      if (kept.minutes < 0) {
        in_use.push_back(std::move(*slot));
      } else {
        holders[kept.holder].keep(*kept.owner, at(kept.minutes), std::move(*slot));
      }
    }
    ASSERT_EQ(bound.open_count(), 8u);
    auto opened = bound.open(*k.opener);
    ASSERT_TRUE(opened) << opened.error();
    std::vector<std::string> closed = holders[0].closed();
    for (auto& one : holders[1].closed()) closed.push_back(one);
    EXPECT_EQ(closed, std::vector<std::string>{k.closed});
    EXPECT_EQ(bound.open_count(), 8u);
  }
}

// With nothing idle a connection past the bound, or past its organization's share, is refused
// and told which, with the setting that sets the bound; the node's own connections are held to
// the bound alone, and what is given back makes room again.
TEST(OutboundConnections, RefusalsNameTheBoundOrTheShare) {
  const auto a = Owner::organization(new_uuid_v4());
  const auto b = Owner::organization(new_uuid_v4());
  OutboundConnections bound(6, 1h);
  std::vector<OutboundSlot> held;
  for (int i = 0; i < 3; ++i) held.push_back(std::move(bound.open(a).value()));
  const auto past_share = bound.open(a);
  ASSERT_FALSE(past_share);
  EXPECT_EQ(past_share.error(),
            "outbound connection refused: its owner holds 3 of the node's 6 outbound "
            "connections, its share, and none of them is idle "
            "(CORVANE__HTTP_CLIENT_MAX_CONNECTIONS)");
  held.push_back(std::move(bound.open(b).value()));
  held.push_back(std::move(bound.open(Owner::node()).value()));
  held.push_back(std::move(bound.open(Owner::node()).value()));
  for (const auto& owner : {b, Owner::node()}) {
    const auto past_bound = bound.open(owner);
    ASSERT_FALSE(past_bound) << owner.key();
    EXPECT_EQ(past_bound.error(),
              "outbound connection refused: the node's 6 outbound connections are all in use "
              "(CORVANE__HTTP_CLIENT_MAX_CONNECTIONS)");
  }
  held.erase(held.begin());  // one of A's closed
  EXPECT_TRUE(bound.open(b));
  EXPECT_EQ(bound.open_count(b), 1u) << "a refused or given back slot left a count behind";
}

// Idle connections are closed once they have waited the time-out, by the bound's own sweeps,
// never sooner; a holder that has left is asked nothing more.
TEST(OutboundConnections, IdleConnectionsGoAfterTheTimeOut) {
  OutboundConnections bound(8, 200ms);
  FakeHolder holder;
  auto link = bound.add_holder(holder);
  for (int i = 0; i < 3; ++i)
    holder.keep(Owner::node(), IdleClock::now(), std::move(bound.open(Owner::node()).value()));
  const auto shortest = holder.wait_swept(10s);
  ASSERT_TRUE(shortest) << "idle connections left after 10 s";
  EXPECT_GE(*shortest, 200ms) << "a sweep closed connections idle for less than the time-out";
  EXPECT_EQ(bound.open_count(), 0u);

  link.reset();
  holder.keep(Owner::node(), IdleClock::now() - 1h, std::move(bound.open(Owner::node()).value()));
  EXPECT_FALSE(holder.wait_swept(1s)) << "a holder that left was swept";
  EXPECT_EQ(holder.idle(), 1u);
}

}  // namespace
}  // namespace corvane::http_client::detail
