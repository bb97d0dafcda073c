#pragma once
// The deadlines of a listener's open connections. A connection moves its deadline with one
// store, whatever thread it runs on; a periodic sweep shuts down the socket of every connection
// past its deadline, which makes whatever the connection waits for fail so that it ends itself.
// No timer is armed or cancelled per read or write.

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

    // The client has `limit` from now to do what it is doing.
    void expires_after(std::chrono::milliseconds limit);
    void expires_never();
    // Stops watching; call before the socket is closed, so the sweep never touches a descriptor
    // that may already belong to something else. A sweep under way finishes first.
    void release();

   private:
    friend class ConnectionDeadlines;
    ConnectionDeadlines& owner_;
    std::atomic<Clock::rep> deadline_;
    const int socket_;
    Watch* prev_ = nullptr;
    Watch* next_ = nullptr;
    bool listed_ = false;
  };

  // Shuts down both directions of each watched socket whose deadline is not after `now`; gives
  // how many.
  std::size_t sweep(Clock::time_point now);
  bool empty() const;

 private:
  void add(Watch& watch);
  void remove(Watch& watch);

  mutable std::mutex mutex_;
  Watch* head_ = nullptr;
};

}  // namespace corvane::http_server
