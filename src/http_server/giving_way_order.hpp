#pragma once
// The connections that hold a place under the connection cap without a request under way, kept in
// the order in which they give way to a newcomer, so that at the cap the one to go is a look-up
// and not a walk over every open connection. A connection holds its place so while it waits for a
// request (accepted and silent since, or kept alive between requests), reads its request's head or
// body, or, taken over (a WebSocket), waits for its client's next message; it tells the order
// each time it begins and stops.
//
// The order is kept in shards, one for each thread that serves connections, so that the moves on
// every request take an uncontended lock; in each shard every share (client network,
// ConnectionShares) has its own lists, and the shares are ranked by how many connections they
// hold. Waiting connections are queued in the order they began to wait; the others are in a
// search tree by since when, each subtree knowing the earliest moment one of its bodies falls
// below the minimum rate. A choice looks at each shard's first: the logarithm of the connections,
// not their number. No lock is held across I/O; ending the one chosen is a shutdown of its socket
// (or the taker's own close, called once the lock is let go).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "http_server/giving_way.hpp"

namespace corvane::http_server {

class ConnectionShares;

class GivingWayOrder {
 public:
  using Clock = std::chrono::steady_clock;
  using Rep = Clock::rep;

  // How a connection holds its place. Of two that have held it since the same moment, a waiting
  // one goes first, then an idle WebSocket, then one reading its request.
  enum class Kind : std::uint8_t { none, waiting, idle, head, body };

 private:
  // Where a connection stands: since when, its kind's rank, and what tells equals apart (for a
  // waiting one its shard and its place in the shard's queue, for the others the newest first).
  struct Key {
    Rep since = 0;
    std::uint8_t rank = 0;
    std::uint64_t first = 0;
    std::uint64_t second = 0;
    auto operator<=>(const Key&) const = default;
  };
  struct Share;
  struct Shard;
  struct State;
  struct Lists;

 public:
  // A connection's entry, kept by its owner, who tells the order what the connection does.
  class Holder {
   public:
    Holder() = default;
    virtual ~Holder() = default;
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;

   protected:
    // What giving way did: ended the connection, or found that it moved on meanwhile (it then
    // leaves the order until it holds its place anew); `then` runs once the lock is let go.
    struct Ending {
      bool ended = false;
      std::function<void()> then;
    };
    // Under the lock of the holder's shard, when it is the one to go, holding its place as `kind`.
    virtual Ending give_way(Kind kind) = 0;

   private:
    friend class GivingWayOrder;
    friend struct GivingWayOrder::Lists;
    struct Links {
      Holder* left = nullptr;
      Holder* right = nullptr;
      Rep least = 0;  // the earliest slow_at of the subtree
    };
    GivingWayOrder* order_ = nullptr;  // none until added and once removed
    std::size_t shard_ = 0;
    std::uint64_t share_ = 0;
    Share* node_ = nullptr;  // its share's lists in its shard; none for share 0
    std::uint64_t seq_ = 0;
    std::uint32_t priority_ = 0;
    Kind kind_ = Kind::none;
    bool ended_ = false;
    Key key_;
    std::uint64_t bytes_ = 0;
    Rep slow_at_ = 0;  // from when a body is slower than the minimum rate; the least for others
    // [0] among all of the shard, [1] among its share's.
    Holder* older_[2] = {};
    Holder* newer_[2] = {};
    Links tree_[2];
  };

  // The one every listener of the process uses: the cap counts them all together. Never destroyed.
  static GivingWayOrder& process();

  GivingWayOrder();
  ~GivingWayOrder();
  GivingWayOrder(const GivingWayOrder&) = delete;
  GivingWayOrder& operator=(const GivingWayOrder&) = delete;

  // Enters `holder`, counted in `share` (0: none yet), in the shard of the calling thread. It
  // holds no place until it waits or holds.
  void add(Holder& holder, std::uint64_t share);
  // Leaves for good: call before the connection's socket closes, so that giving way never touches
  // a descriptor that may already be another's. Once more does nothing.
  void remove(Holder& holder);
  // Counted in `share` from now on.
  void move(Holder& holder, std::uint64_t share);
  // Waits for a request from `since` (coarse clock: kept no earlier than the shard's last).
  void wait(Holder& holder, Rep since);
  // An idle WebSocket, a head being read, or a body being read (`bytes` of it arrived) from
  // `since`.
  void hold(Holder& holder, Kind kind, Rep since, std::uint64_t bytes = 0);
  // More of a body has arrived: `bytes` in all.
  void progress(Holder& holder, std::uint64_t bytes);
  // No longer holds its place as `kind` (a request or a message is under way).
  void leave(Holder& holder, Kind kind);

  // The connections `share` holds (ConnectionShares tells each change, 0 when it holds none).
  void count(std::uint64_t share, std::size_t connections);
  // Bytes a second below which a body is slow (the listeners' CORVANE__HTTP_MIN_RATE_BYTES).
  void set_min_rate(std::uint64_t bytes_per_second);

  // Ends the connection that goes first by `rule`: of the share holding the most (by `rule`), the
  // one that has held its place so longest. False when none may.
  bool give_way(Clock::time_point now, const GivingWay& rule);

  // Connections that gave way and have not been let go of yet (their owners count them): their
  // places are already the new connections', though their descriptors are still open.
  std::size_t giving_way() const { return giving_way_.load(std::memory_order_relaxed); }
  void gave_way() { giving_way_.fetch_add(1, std::memory_order_relaxed); }
  void let_go() { giving_way_.fetch_sub(1, std::memory_order_relaxed); }

 private:
  struct Candidate;
  Candidate first_in(Shard& shard, Clock::time_point now, const GivingWay& rule);
  static Candidate heaviest_in(Shard& shard, const GivingWay& rule);
  Share* share_in(Shard& shard, std::uint64_t share);
  void leave_share(Shard& shard, Holder& holder);
  void link(Shard& shard, Holder& holder);
  void unlink(Shard& shard, Holder& holder);
  void link_in_share(Shard& shard, Holder& holder);
  void unlink_from_share(Shard& shard, Holder& holder);
  void rank(Shard& shard, Share* share);
  Rep slow_at(Rep since, std::uint64_t bytes) const;

  std::unique_ptr<State> state_;
  std::atomic<std::size_t> giving_way_{0};
};

// The choice at a cap of `cap` connections for a newcomer of network `key` (counted already in
// `share`; with `unknown_client`, a trusted proxy's whose client its head will name, judged as a
// client of its own holding nothing): a newcomer holding less than an even share of the cap (the
// cap spread over the networks holding connections, its own counted) takes the place of a
// connection of the networks holding more than an even share, whatever its grace, else of any
// connection by the grace; one holding its even share or more takes the place of one of its own,
// by the grace (`grace`, with `by_rate` the minimum rate). True when one gave way.
bool make_room_at_the_cap(ConnectionShares& shares, GivingWayOrder& order, const std::string& key,
                          std::uint64_t share, bool unknown_client, std::size_t cap,
                          std::chrono::milliseconds grace, bool by_rate);

}  // namespace corvane::http_server
