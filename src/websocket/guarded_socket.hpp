#pragma once
// The socket under the gateway's WebSocket streams: a TCP socket whose reads pass through
// `ClientFrameLengths`, so that a frame announcing a 64-bit length with its top bit set closes
// the connection with 1002 at its header, on every route. Everything else passes unchanged; the
// closing handshake tears the TCP socket down as Beast does for its own. The bytes the HTTP
// server read past the upgrade request (a client may send its first frames in the same write)
// are read first, as if they came from the socket. Includes the wire library: only for the
// gateway's own sources.

#include <algorithm>
#include <cstddef>
#include <span>
#include <string>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include "websocket/frame_lengths.hpp"

namespace corvane::websocket {

class GuardedSocket {
 public:
  using next_layer_type = boost::asio::ip::tcp::socket;
  using executor_type = next_layer_type::executor_type;

  explicit GuardedSocket(next_layer_type socket, std::string read_ahead = {})
      : socket_(std::move(socket)), read_ahead_(std::move(read_ahead)) {}

  executor_type get_executor() noexcept { return socket_.get_executor(); }
  next_layer_type& next_layer() noexcept { return socket_; }
  const next_layer_type& next_layer() const noexcept { return socket_; }

  // A read of the socket (or of the bytes read ahead, while any are left), its bytes followed (and
  // a refused length cleared) before the caller sees them. Cancellation of any kind reaches the
  // socket's read.
  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    namespace asio = boost::asio;
    return asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        [this, buffers, started = false, ahead = false](
            auto& self, boost::system::error_code ec = {}, std::size_t n = 0) mutable {
          if (!started) {
            started = true;
            self.reset_cancellation_state(asio::enable_total_cancellation());
            // Completed through the executor, never inside the call that starts the read.
            ahead = !read_ahead_.empty();
            if (ahead) {
              asio::post(socket_.get_executor(), std::move(self));
            } else {
              socket_.async_read_some(buffers, std::move(self));
            }
            return;
          }
          if (ahead) n = take_read_ahead(buffers);
          follow(buffers, n);
          self.complete(ec, n);
        },
        token, socket_);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return socket_.async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  template <class MutableBuffers>
  std::size_t take_read_ahead(const MutableBuffers& buffers) {
    const std::size_t n = boost::asio::buffer_copy(buffers, boost::asio::buffer(read_ahead_));
    read_ahead_.erase(0, n);
    return n;
  }

  template <class MutableBuffers>
  void follow(const MutableBuffers& buffers, std::size_t n) {
    for (const auto piece : boost::beast::buffers_range_ref(buffers)) {
      if (n == 0) return;
      const std::size_t part = std::min(n, piece.size());
      lengths_.follow(std::span(static_cast<unsigned char*>(piece.data()), part));
      n -= part;
    }
  }

  next_layer_type socket_;
  std::string read_ahead_;
  ClientFrameLengths lengths_;
};

// The closing handshake's end: as for the TCP socket itself.
template <class Handler>
void async_teardown(boost::beast::role_type role, GuardedSocket& socket, Handler&& handler) {
  boost::beast::websocket::async_teardown(role, socket.next_layer(),
                                          std::forward<Handler>(handler));
}

}  // namespace corvane::websocket
