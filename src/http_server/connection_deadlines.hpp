#pragma once
// The deadlines of a listener's open connections. A connection moves its deadline with one
// store, whatever thread it runs on; a periodic sweep shuts down the socket of every connection
// past its deadline, which makes whatever the connection waits for fail so that it ends itself.
// No timer is armed or cancelled per read or write. At shut-down, close_idle ends the connections
// that wait for a request and leaves those answering one. At the connection cap, the process's
// WaitingConnections end the one that has waited longest with nothing of a request arrived (of
// all, or of one client address's share), so that a new connection takes its place.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

#include "http_server/giving_way.hpp"

namespace corvane::http_server {

class WaitingConnections;

class ConnectionDeadlines {
 public:
  using Clock = std::chrono::steady_clock;

  // One connection's deadline, watched from construction until release() or destruction.
  class Watch {
   public:
    // Waiting from here on, in the process's WaitingConnections or in `waiting`.
    Watch(ConnectionDeadlines& owner, int socket);
    Watch(ConnectionDeadlines& owner, int socket, WaitingConnections& waiting);
    ~Watch();
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

    // The client has `limit` from now to do what it is doing (read from the kernel's coarse
    // clock, so the deadline may be late by its resolution, a few milliseconds, never early).
    void expires_after(std::chrono::milliseconds limit);
    void expires_never();
    // The connection waits for its next request with nothing of it arrived (as it does from the
    // start): close_idle may end it from here on, and so may give_way.
    void idle();
    // Bytes of a request have arrived: give_way passes the connection over from here on, close_idle
    // still ends it until claim_busy. False when either ended it first.
    bool reading();
    // The connection has a request to answer; false when close_idle ended it first.
    bool claim_busy();
    // Stops watching; call before the socket is closed, so the sweep and give_way never touch a
    // descriptor that may already belong to something else. A sweep under way finishes first.
    void release();
    // The request's body is being read, `total` bytes of it arrived so far (from the first call
    // on, its rate is measured), until body_ended.
    void body_progress(std::uint64_t total);
    void body_ended();
    // The connection waits for more bytes of its request's head (from the first read that did
    // not bring the whole head, until the head is read): only then may a head give way at the cap,
    // never while a head that came whole is parsed.
    void head_pending(bool pending) { head_pending_.store(pending, std::memory_order_relaxed); }
    // The connection counts in `share` of the cap (its client address's, ConnectionShares) from
    // now on: what give_way and give_way_slowest pick by when they are given a share.
    void counts_in(std::uint64_t share) { share_.store(share, std::memory_order_relaxed); }

   private:
    friend class ConnectionDeadlines;
    friend class WaitingConnections;
    ConnectionDeadlines& owner_;
    WaitingConnections& waiting_;
    std::atomic<Clock::rep> deadline_;
    std::atomic<int> phase_;
    const int socket_;
    // Since when the connection reads its request's head or its body (0: neither), and what of
    // the body has arrived: what give_way_slowest measures.
    std::atomic<Clock::rep> progress_since_{0};
    std::atomic<std::uint64_t> body_bytes_{0};
    std::atomic<bool> in_body_{false};
    std::atomic<bool> head_pending_{false};
    std::atomic<std::uint64_t> share_{0};
    Watch* prev_ = nullptr;
    Watch* next_ = nullptr;
    bool listed_ = false;
    // In waiting_, under its shard's lock: since when, and the neighbours in the shard's queue.
    const std::size_t shard_;
    Clock::rep waiting_since_ = 0;
    Watch* older_ = nullptr;
    Watch* newer_ = nullptr;
    bool queued_ = false;
  };

  // Shuts down both directions of each watched socket whose deadline is not after `now`; gives
  // how many.
  std::size_t sweep(Clock::time_point now);
  // Shuts down both directions of each watched socket that is idle; gives how many.
  std::size_t close_idle();
  bool empty() const;
  // Of this listener's connections reading a request that may give way by `rule` (a head read
  // for longer than its grace, a body arriving for longer than it below its minimum rate), the
  // one to go first.
  std::optional<Stalled> most_stalled(Clock::time_point now, const GivingWay& rule) const;
  // Shuts that one down, counted as giving way in `waiting`; false when there is none (or it
  // moved on meanwhile).
  bool give_way(Clock::time_point now, const GivingWay& rule, WaitingConnections& waiting);

 private:
  void add(Watch& watch);
  void remove(Watch& watch);
  // Under mutex_: the one to go first by `rule`, and how it stalls.
  std::pair<Watch*, std::optional<Stalled>> first_to_go(Clock::time_point now,
                                                        const GivingWay& rule) const;

  mutable std::mutex mutex_;
  Watch* head_ = nullptr;
};

// The connections that wait for a request with nothing of it arrived (accepted and silent since,
// or kept alive between requests), every listener counted, in the order they began to wait. A
// connection joins and leaves on every request, so they are kept in shards, one for each thread
// that serves connections: those moves never wait for another thread's.
class WaitingConnections {
 public:
  // The one every listener of the process uses: the connection cap counts them all together.
  static WaitingConnections& process();

  // Of the waiting connections that may give way by `rule` (by their shares, Watch::counts_in),
  // the one to go first: of the share holding the most, the one waiting longest.
  std::optional<Stalled> most_stalled(const GivingWay& rule);
  // Shuts down both directions of that one's socket, so that it ends as the idle time-out ends
  // it; false when none is waiting. A connection whose bytes have reached its socket but not yet
  // the server is reading a request: it is passed over, and stays.
  bool give_way(const GivingWay& rule = {});
  // Connections that gave way and have not been let go of yet: their places are already the new
  // connections', though their descriptors are still open.
  std::size_t giving_way() const { return giving_way_.load(std::memory_order_relaxed); }

 private:
  friend class ConnectionDeadlines::Watch;
  using Watch = ConnectionDeadlines::Watch;
  struct Shard {
    std::mutex mutex;
    Watch* oldest = nullptr;
    Watch* newest = nullptr;
  };
  static constexpr std::size_t kShards = 16;

  static std::size_t shard_of_this_thread();
  // Under every shard's lock: the one to go first by `rule`, with its shard.
  std::pair<Shard*, Watch*> first_to_go(const GivingWay& rule, std::optional<Stalled>& how);
  void enqueue(Watch& watch);
  void dequeue(Watch& watch);
  static void unlink(Shard& shard, Watch& watch);  // under shard.mutex

  std::array<Shard, kShards> shards_;
  std::atomic<std::size_t> giving_way_{0};
  friend class ConnectionDeadlines;
};

}  // namespace corvane::http_server
