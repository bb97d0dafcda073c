#pragma once
// The client of a request, watched while the run that answers it runs: a client that closes its
// connection first (its sending half too), or whose connection fails, has its run cancelled as an
// action's time-out cancels the action, so that nothing the run holds (a document reader, answer
// bytes, an outside call) outlives the client it was for. The listener then closes the
// connection unanswered. A detached run (`respond: early`) is no run of the request's and goes on.

#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

namespace corvane::http_server {

// One request's connection, as the listener watches it while the request is answered.
class CallerWatch {
 public:
  virtual ~CallerWatch() = default;
  // Whether the client left while a run it watched ran (the run was then cancelled).
  bool left() const { return left_; }

  // Runs `run` until it ends or the client leaves; on leaving, cancels it, waits for it to end
  // and answers false.
  virtual boost::asio::awaitable<bool> run_watched(boost::asio::awaitable<void> run) = 0;

 protected:
  bool left_ = false;
};

// `run` under `watch` (run_watched); without one (a request made elsewhere) it simply runs.
// False: the client left and the run was cancelled. What the run throws, with its client still
// there, is thrown on.
boost::asio::awaitable<bool> run_while_caller_stays(CallerWatch* watch,
                                                    boost::asio::awaitable<void> run);

namespace detail {
template <typename T>
boost::asio::awaitable<void> settle_into(boost::asio::awaitable<T> op, std::optional<T>& out) {
  out.emplace(co_await std::move(op));
}
}  // namespace detail

// The result of `run` under `watch`; none when the client left first and the run was cancelled.
template <typename T>
boost::asio::awaitable<std::optional<T>> unless_caller_leaves(CallerWatch* watch,
                                                             boost::asio::awaitable<T> run) {
  std::optional<T> out;
  auto watched = run_while_caller_stays(watch, detail::settle_into(std::move(run), out));
  if (!co_await std::move(watched)) co_return std::nullopt;
  co_return out;
}

}  // namespace corvane::http_server
