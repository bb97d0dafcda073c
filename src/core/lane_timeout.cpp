#include "core/lane_timeout.hpp"

#include <limits>
#include <memory>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/io_lanes.hpp"

namespace corvane::core::detail {

using Clock = std::chrono::steady_clock;

// One list per distinct limit: entries of one limit are listed in the order of their deadlines
// (the lane's clock only moves forward), so adding and removing are constant time and a sweep
// looks at the heads only. One timer waits for the earliest head; it is moved only when an entry
// would expire before it, and a removed entry leaves it to fire once for nothing. When the list
// empties the timer stays set (moving a timer costs a system call, and on a busy lane the list
// empties between most operations) but stops counting as the context's work: a context with
// nothing else to do still runs out of work, and the next entry counts it again.
class LaneDeadlines : public boost::asio::execution_context::service {
 public:
  using key_type = LaneDeadlines;
  static inline boost::asio::execution_context::id id;

  explicit LaneDeadlines(boost::asio::execution_context& context)
      : service(context),
        executor_(static_cast<boost::asio::io_context&>(context).get_executor()),
        timer_(static_cast<boost::asio::io_context&>(context)) {}

  void add(LaneDeadline& entry, Clock::duration limit) {
    if (down_) return;
    const auto now = Clock::now();
    entry.at = limit >= Clock::time_point::max() - now ? Clock::time_point::max() : now + limit;
    if (entry.at == Clock::time_point::max()) return;
    std::size_t q = queue_for(limit);
    Queue& queue = queues_[q];
    entry.queue = q;
    entry.prev = queue.tail;
    entry.next = nullptr;
    if (queue.tail) {
      queue.tail->next = &entry;
    } else {
      queue.head = &entry;
    }
    queue.tail = &entry;
    entry.listed = true;
    ++listed_;
    if (entry.at < armed_at_) {
      arm(entry.at);
    } else if (*released_) {
      *released_ = false;
      executor_.on_work_started();
    }
  }

  void remove(LaneDeadline& entry) {
    if (!entry.listed) return;
    Queue& queue = queues_[entry.queue];
    (entry.prev ? entry.prev->next : queue.head) = entry.next;
    (entry.next ? entry.next->prev : queue.tail) = entry.prev;
    entry.prev = entry.next = nullptr;
    entry.listed = false;
    if (--listed_ == 0 && armed_at_ != Clock::time_point::max() && !*released_) {
      *released_ = true;
      executor_.on_work_finished();
    }
  }

 private:
  struct Queue {
    Clock::duration limit{};
    LaneDeadline* head = nullptr;
    LaneDeadline* tail = nullptr;
  };

  std::size_t queue_for(Clock::duration limit) {
    for (std::size_t i = 0; i < queues_.size(); ++i)
      if (queues_[i].limit == limit) return i;
    // Reuse an idle list before growing: the distinct limits in use at once stay few.
    for (std::size_t i = 0; i < queues_.size(); ++i) {
      if (!queues_[i].head) {
        queues_[i].limit = limit;
        return i;
      }
    }
    queues_.push_back(Queue{limit, nullptr, nullptr});
    return queues_.size() - 1;
  }

  void arm(Clock::time_point at) {
    armed_at_ = at;
    timer_.expires_at(at);
    // Each wait has its own mark: a released wait that is replaced still ends (aborted) later.
    released_ = std::make_shared<bool>(false);
    timer_.async_wait([this, at, released = released_](boost::system::error_code ec) {
      // Its end is taken off the context's work once more: count it back first.
      if (*released) executor_.on_work_started();
      // A wait replaced by an earlier one ends aborted and leaves the later one armed.
      if (ec || at != armed_at_) return;
      armed_at_ = Clock::time_point::max();
      sweep();
    });
  }

  void sweep() {
    const auto now = Clock::now();
    // An expiry may add or remove entries (even lists): the heads are read again each time.
    for (std::size_t i = 0; i < queues_.size(); ++i) {
      while (queues_[i].head && queues_[i].head->at <= now) {
        LaneDeadline& due = *queues_[i].head;
        remove(due);
        due.expire(due.owner);
      }
    }
    auto next = Clock::time_point::max();
    for (const auto& queue : queues_)
      if (queue.head && queue.head->at < next) next = queue.head->at;
    if (next < armed_at_) arm(next);
  }

  void shutdown() override {
    down_ = true;
    for (auto& queue : queues_) {
      while (queue.head) remove(*queue.head);
    }
  }

  boost::asio::io_context::executor_type executor_;
  boost::asio::steady_timer timer_;
  // Whether the armed wait was taken off the context's work (the list emptied meanwhile).
  std::shared_ptr<bool> released_ = std::make_shared<bool>(false);
  Clock::time_point armed_at_ = Clock::time_point::max();
  std::vector<Queue> queues_;
  std::size_t listed_ = 0;
  bool down_ = false;
};

LaneDeadlines* lane_deadlines(boost::asio::execution_context& context) {
  if (threads_running(context) != 1) return nullptr;
  return &boost::asio::use_service<LaneDeadlines>(context);
}

void add_deadline(LaneDeadlines& list, LaneDeadline& entry, std::chrono::milliseconds limit) {
  list.add(entry, clamped_limit(limit));
}

void remove_deadline(LaneDeadlines& list, LaneDeadline& entry) { list.remove(entry); }

std::chrono::steady_clock::duration clamped_limit(std::chrono::milliseconds limit) {
  using D = std::chrono::steady_clock::duration;
  constexpr auto most = std::chrono::duration_cast<std::chrono::milliseconds>(D::max());
  if (limit <= std::chrono::milliseconds::zero()) return D::zero();
  if (limit >= most) return D::max();
  return std::chrono::duration_cast<D>(limit);
}

}  // namespace corvane::core::detail
