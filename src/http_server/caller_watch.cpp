#include "http_server/caller_watch.hpp"

#include <poll.h>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/io_lanes.hpp"
#include "core/log.hpp"
#include "http_server/socket_caller_watch.hpp"

namespace corvane::http_server {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view target = "corvane_http_server";

// How long bytes of a next request may wait before the socket is looked at again: a client that
// sends its next request and then leaves is seen gone this much later.
constexpr std::chrono::milliseconds kLookAgain{250};

enum class Peer { here, sending, gone };

// What the socket says of its client without waiting: gone once its end (or a failure) arrived,
// sending while bytes wait unread.
Peer peer_of(int fd) {
  pollfd watched{fd, POLLIN | POLLRDHUP, 0};
  const int ready = ::poll(&watched, 1, 0);
  if (ready < 0) return Peer::sending;  // not known now: looked at again later
  if (ready == 0) return Peer::here;
  if ((watched.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0) return Peer::gone;
  return (watched.revents & POLLIN) != 0 ? Peer::sending : Peer::here;
}

}  // namespace

// The watch of a connection's runs, awaited where they are: its waits are handlers on the
// socket's lane, and a client that leaves has `cancel` emitted, the signal of the slot the runs'
// coroutine was spawned with. Made once per connection and held by each pending handler, so that
// a run that ends before it ever waits costs no wait on the socket: the first look is posted,
// and one that comes once the run has ended finds nothing to watch.
struct SocketWatching : std::enable_shared_from_this<SocketWatching> {
  SocketWatching(tcp::socket& s, asio::cancellation_signal& c) : socket(s), cancel(c) {}

  // A run begins: watched from the lane's next turn on. A run awaited within another is watched
  // by the other's watch, which goes on once it has ended.
  void begin() {
    if (runs++ > 0) return;
    watching = true;
    left = false;
    peer = Peer::here;
    if (posted || armed) return;  // the handler pending looks at this run
    posted = true;
    asio::post(socket.get_executor(), [self = shared_from_this()] {
      self->posted = false;
      if (self->watching && !self->armed) self->wait();
    });
  }

  void wait() {
    armed = true;
    auto ready = [self = shared_from_this()](boost::system::error_code ec) { self->looked(ec); };
    if (peer == Peer::sending) {
      if (!later) later.emplace(socket.get_executor());
      later->expires_after(kLookAgain);
      later->async_wait(asio::bind_cancellation_slot(stop.slot(), std::move(ready)));
    } else {
      socket.async_wait(tcp::socket::wait_read,
                        asio::bind_cancellation_slot(stop.slot(), std::move(ready)));
    }
  }

  void looked(boost::system::error_code ec) {
    armed = false;
    if (!watching) return;
    // Stopped for a run that has ended, while the next one had begun: that one is watched anew.
    if (ec == asio::error::operation_aborted) return wait();
    // A timer's end is no news of the socket: it is looked at.
    peer = ec && peer != Peer::sending ? Peer::gone : peer_of(socket.native_handle());
    if (peer != Peer::gone) return wait();
    left = true;
    watching = false;
    cancel.emit(asio::cancellation_type::terminal);
  }

  // The run has ended: a pending wait is stopped, and its handler then finds nothing to watch.
  void end() {
    if (--runs > 0) return;
    watching = false;
    if (armed) stop.emit(asio::cancellation_type::terminal);
  }

  tcp::socket& socket;
  asio::cancellation_signal& cancel;
  asio::cancellation_signal stop;
  std::optional<asio::steady_timer> later;
  Peer peer = Peer::here;
  bool watching = false;
  bool armed = false;   // a wait on the socket or the timer is pending
  bool posted = false;  // the first look of a run is posted
  bool left = false;
  int runs = 0;  // the runs under way, one within another
};

asio::awaitable<bool> run_while_caller_stays(CallerWatch* watch, asio::awaitable<void> run) {
  if (watch == nullptr) {
    co_await std::move(run);
    co_return true;
  }
  auto watched = watch->run_watched(std::move(run));
  co_return co_await std::move(watched);
}

asio::awaitable<bool> SocketCallerWatch::run_watched(asio::awaitable<void> run) {
  auto executor = co_await asio::this_coro::executor;
  // The watch's handlers and the run take turns on the lane's one thread: the run is awaited here,
  // and the watch cancels it through the slot of the coroutine awaiting it. Off a lane (a context
  // of unknown threads) the run is not watched.
  if (cancel_ == nullptr ||
      core::threads_running(asio::query(executor, asio::execution::context)) != 1) {
    co_await std::move(run);
    co_return true;
  }
  if (!watching_) watching_ = std::make_shared<SocketWatching>(socket_, *cancel_);
  const std::shared_ptr<SocketWatching> watching = watching_;
  watching->begin();
  std::exception_ptr failure;
  try {
    co_await std::move(run);
  } catch (...) {
    failure = std::current_exception();
  }
  watching->end();
  if (watching->left) {
    left_ = true;
    // What the handler does after the run (its answer to no one) is not cancelled too.
    co_await asio::this_coro::reset_cancellation_state();
    CORVANE_DEBUG(target, "the client left before its answer: its run was cancelled");
    co_return false;
  }
  if (failure) std::rethrow_exception(failure);
  co_return true;
}

}  // namespace corvane::http_server
