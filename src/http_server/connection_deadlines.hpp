#pragma once
// The deadlines of a listener's open connections. A connection moves its deadline with one
// store, whatever thread it runs on; a periodic sweep shuts down the socket of every connection
// past its deadline, which makes whatever the connection waits for fail so that it ends itself.
// No timer is armed or cancelled per read or write. At shut-down, close_idle ends the connections
// that wait for a request and leaves those answering one. Each connection tells the process's
// GivingWayOrder when it holds its place without a request under way (waiting for one, reading
// its head or body), so that at the connection cap the one to go is found at once.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "http_server/giving_way_order.hpp"

namespace corvane::http_server {

class ConnectionDeadlines {
 public:
  using Clock = std::chrono::steady_clock;

  // One connection's deadline, watched from construction until release() or destruction.
  class Watch : private GivingWayOrder::Holder {
   public:
    // Waiting from here on, in the process's GivingWayOrder or in `places`.
    Watch(ConnectionDeadlines& owner, int socket);
    Watch(ConnectionDeadlines& owner, int socket, GivingWayOrder& places);
    ~Watch() override;
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

    // The client has `limit` from now to do what it is doing (read from the kernel's coarse
    // clock, so the deadline may be late by its resolution, a few milliseconds, never early).
    void expires_after(std::chrono::milliseconds limit);
    void expires_never();
    // The connection waits for its next request with nothing of it arrived (as it does from the
    // start): close_idle may end it from here on, and so may the cap.
    void idle();
    // Bytes of a request have arrived: the cap passes the connection over from here on,
    // close_idle still ends it until claim_busy. False when either ended it first.
    bool reading();
    // The connection has a request to answer; false when close_idle ended it first.
    bool claim_busy();
    // Stops watching; call before the socket is closed, so the sweep and the cap never touch a
    // descriptor that may already belong to something else. A sweep under way finishes first.
    void release();
    // The request's body is being read, `total` bytes of it arrived so far (from the first call
    // on, its rate is measured), until body_ended.
    void body_progress(std::uint64_t total);
    void body_ended();
    // The connection waits for more bytes of its request's head (from the first read that did
    // not bring the whole head, until the head is read): only then may a head give way at the cap,
    // never while a head that came whole is parsed.
    void head_pending(bool pending);
    // The connection counts in `share` of the cap (its client address's, ConnectionShares) from
    // now on: what the cap picks by when it is given a share.
    void counts_in(std::uint64_t share);

   private:
    friend class ConnectionDeadlines;
    // At the cap: shuts the socket down, unless the connection moved on meanwhile (a waiting one
    // whose request's bytes have reached its socket is reading it already).
    Ending give_way(GivingWayOrder::Kind kind) override;

    ConnectionDeadlines& owner_;
    GivingWayOrder& places_;
    std::atomic<Clock::rep> deadline_;
    std::atomic<int> phase_;
    const int socket_;
    // Since when the connection reads its request's head, and whether a body is being read: on
    // the connection's own thread.
    Clock::rep progress_since_ = 0;
    bool in_body_ = false;
    Watch* prev_ = nullptr;
    Watch* next_ = nullptr;
    bool listed_ = false;
  };

  // Shuts down both directions of each watched socket whose deadline is not after `now`; gives
  // how many.
  std::size_t sweep(Clock::time_point now);
  // Shuts down both directions of each watched socket that is idle; gives how many.
  std::size_t close_idle();
  bool empty() const;

 private:
  void add(Watch& watch);
  void remove(Watch& watch);

  mutable std::mutex mutex_;
  Watch* head_ = nullptr;
};

}  // namespace corvane::http_server
