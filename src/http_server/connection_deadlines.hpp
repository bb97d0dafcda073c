#pragma once
// The deadlines of a listener's open connections. A connection moves its deadline with one
// store, whatever thread it runs on; a periodic sweep shuts down the socket of every connection
// past its deadline, which makes whatever the connection waits for fail so that it ends itself.
// No timer is armed or cancelled per read or write. At shut-down, close_idle ends the connections
// that wait for a request and leaves those answering one.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>

namespace corvane::http_server {

class ConnectionDeadlines {
 public:
  using Clock = std::chrono::steady_clock;

  // One connection's deadline, watched from construction until release() or destruction.
  class Watch {
   public:
    Watch(ConnectionDeadlines& owner, int socket);
    ~Watch();
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

    // The client has `limit` from now to do what it is doing (read from the kernel's coarse
    // clock, so the deadline may be late by its resolution, a few milliseconds, never early).
    void expires_after(std::chrono::milliseconds limit);
    void expires_never();
    // The connection waits for its next request (as it does from the start): close_idle may end
    // it from here on.
    void idle();
    // The connection has a request to answer; false when close_idle ended it first.
    bool claim_busy();
    // Stops watching; call before the socket is closed, so the sweep never touches a descriptor
    // that may already belong to something else. A sweep under way finishes first.
    void release();

   private:
    friend class ConnectionDeadlines;
    ConnectionDeadlines& owner_;
    std::atomic<Clock::rep> deadline_;
    std::atomic<int> phase_;
    const int socket_;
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
