/*
 * Ends blocking socket waits by shutting the socket down from a coroutine once a deadline passes.
 * The blocking thread changes atomics and posts a timer cancel; the coroutine on the strand then
 * reads them again and sleeps, fires or ends.
 */
#include "sftp/watchdog.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvane::sftp {

namespace asio = boost::asio;

struct Watchdog::State {
  State(const asio::any_io_executor& executor, int fd)
      : strand(asio::make_strand(executor)), timer(strand), socket(fd) {}
  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;  // touched on the strand only
  int socket;
  // Stored as a tick count so that it can be atomic.
  std::atomic<Clock::rep> deadline{Clock::time_point::max().time_since_epoch().count()};
  std::atomic<bool> fired{false};
  std::atomic<bool> finished{false};
};

std::shared_ptr<Watchdog> Watchdog::start(const asio::any_io_executor& executor, int socket,
                                          Clock::time_point deadline) {
  const int own = ::dup(socket);
  std::shared_ptr<Watchdog> dog(new Watchdog(std::make_unique<State>(executor, own)));
  // Set before the coroutine is spawned, so its first pass already sees the real deadline.
  dog->state_->deadline = deadline.time_since_epoch().count();
  asio::co_spawn(dog->state_->strand,
                 [dog]() -> asio::awaitable<void> { co_await dog->watch(); }, asio::detached);
  return dog;
}

Watchdog::Watchdog(std::unique_ptr<State> state) : state_(std::move(state)) {}

Watchdog::~Watchdog() {
  if (state_->socket >= 0) ::close(state_->socket);
}

void Watchdog::arm_until(Clock::time_point deadline) {
  const auto next = deadline.time_since_epoch().count();
  // A later deadline needs no wake: the watcher wakes at the old one, reads the new value and
  // sleeps again.
  const auto previous = state_->deadline.exchange(next);
  // The watcher sleeps until the previous deadline; an earlier one needs it awake.
  if (next < previous) wake();
}

bool Watchdog::fired() const { return state_->fired.load(); }

void Watchdog::abandon() {
  if (state_->socket >= 0) ::shutdown(state_->socket, SHUT_RDWR);
}

void Watchdog::finish() {
  // Set before the wake, so the woken loop sees it and ends.
  state_->finished = true;
  wake();
}

void Watchdog::wake() {
  // The handler keeps the watchdog alive: it may run after everyone else let go.
  asio::post(state_->strand, [self = shared_from_this()] { self->state_->timer.cancel(); });
}

asio::awaitable<void> Watchdog::watch() {
  // Holding a reference keeps the duplicate descriptor open while it may be shut down.
  auto self = shared_from_this();
  State& s = *state_;
  while (!s.finished) {
    const Clock::time_point deadline{Clock::duration(s.deadline.load())};
    if (Clock::now() >= deadline) {
      // Set before the shutdown, so a thread released by it already finds the flag true.
      s.fired = true;
      abandon();
      co_return;
    }
    s.timer.expires_at(deadline);
    boost::system::error_code ec;
    // Expiry and cancellation both just return to the loop, which decides from the atomics; the
    // error code is needed only to keep a cancel from throwing.
    co_await s.timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

}  // namespace corvane::sftp
