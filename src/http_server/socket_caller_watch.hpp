#pragma once
// The listener's watch on a request's client (CallerWatch), on the connection's socket: the client
// has left once the socket reads its end (or fails). Bytes of a next request sent meanwhile are
// left where they are for the listener to read, and the socket is looked at again a little later.

#include <memory>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http_server/caller_watch.hpp"

namespace corvane::http_server {

struct SocketWatching;

// Made once for a connection, it watches each of its runs in turn.
class SocketCallerWatch final : public CallerWatch {
 public:
  // `socket` outlives the watch, and nothing else waits to read it while a run is watched.
  // `cancel` is the signal of the slot the coroutine that awaits the run was spawned with (the
  // connection's, on a lane): a client that leaves cancels the run through that slot.
  SocketCallerWatch(boost::asio::ip::tcp::socket& socket, boost::asio::cancellation_signal* cancel)
      : socket_(socket), cancel_(cancel) {}

  boost::asio::awaitable<bool> run_watched(boost::asio::awaitable<void> run) override;

 private:
  boost::asio::ip::tcp::socket& socket_;
  boost::asio::cancellation_signal* cancel_;
  std::shared_ptr<SocketWatching> watching_;  // made at the first watched run
};

}  // namespace corvane::http_server
