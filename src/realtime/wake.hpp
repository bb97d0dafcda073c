#pragma once
// Waiting receivers of the router's queues and of the sinks that take a link's deliveries, and
// the batch that resumes the receivers one router operation woke. Includes Asio's type-erased
// handlers: only for the router and the sinks' own sources.

#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>

namespace corvane::realtime {

// A receive waiting for its queue: the coroutine's handler and the executor it is resumed on.
struct Waiter {
  boost::asio::any_completion_handler<void(boost::system::error_code)> handler;
  boost::asio::any_io_executor executor;

  void resume(boost::system::error_code ec) { std::move(handler)(ec); }
};

// The receivers woken by one router operation. They are resumed after it, with one post per
// executor, so that a message to many receivers costs one wake-up of each thread that runs them
// (a lane per worker) rather than one per receiver. Each receiver goes straight into its
// executor's group: a message to every connection of the node holds each waiter once, never a
// list of all of them beside the groups.
class WakeBatch {
 public:
  WakeBatch() = default;
  WakeBatch(const WakeBatch&) = delete;
  WakeBatch& operator=(const WakeBatch&) = delete;
  ~WakeBatch() { flush(); }

  void add(Waiter waiter) {
    // A waiter joins one of the last few groups of its executor: the lanes are few, so every
    // receiver of a lane shares its post. Receivers with executors of their own (strands) each
    // get a group; looking back further would cost a comparison per group and waiter.
    constexpr std::size_t kLookBack = 32;
    Group* found = nullptr;
    const std::size_t first = groups_.size() > kLookBack ? groups_.size() - kLookBack : 0;
    for (std::size_t i = groups_.size(); i > first; --i) {
      if (groups_[i - 1].executor == waiter.executor) {
        found = &groups_[i - 1];
        break;
      }
    }
    if (found == nullptr) found = &groups_.emplace_back(Group{waiter.executor, {}});
    found->waiters.push_back(std::move(waiter));
  }

  void flush() {
    for (auto& group : groups_) {
      boost::asio::post(group.executor, [waiters = std::move(group.waiters)]() mutable {
        for (auto& waiter : waiters) waiter.resume({});
      });
    }
    groups_.clear();
  }

 private:
  struct Group {
    boost::asio::any_io_executor executor;
    std::vector<Waiter> waiters;
  };
  std::vector<Group> groups_;
};

}  // namespace corvane::realtime
