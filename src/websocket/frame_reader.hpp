#pragma once
// Reads one whole message of a WebSocket client, bounded: the text of a message is kept up to
// its limit plus one byte, and the rest of a longer message is read and dropped, so a client
// cannot make the gateway hold more than the limit whatever it declares. Includes the wire
// library: only for the gateway's own sources.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace corvane::websocket {

// One whole message from the client: its text (at most `text_limit` + 1 bytes kept), or that it
// was binary or longer than the limit.
struct Received {
  bool binary = false;
  bool oversized = false;
  std::string text;
};

// Nothing when the read failed (`ec` says why). Read in pieces of at most 64 KiB.
template <class Stream>
boost::asio::awaitable<std::optional<Received>> read_message(
    boost::beast::websocket::stream<Stream>& socket, std::uint64_t text_limit,
    boost::asio::cancellation_slot cancel, boost::system::error_code& ec) {
  namespace asio = boost::asio;
  Received message;
  boost::beast::flat_buffer chunk;
  const std::uint64_t keep = text_limit == UINT64_MAX ? text_limit : text_limit + 1;
  do {
    chunk.clear();
    co_await socket.async_read_some(
        chunk, 65536,
        asio::bind_cancellation_slot(cancel, asio::redirect_error(asio::use_awaitable, ec)));
    if (ec) co_return std::nullopt;
    if (socket.got_binary()) {
      message.binary = true;
      continue;
    }
    const std::size_t n = chunk.size();
    if (!message.oversized) {
      const std::size_t room = keep - std::min<std::uint64_t>(keep, message.text.size());
      const auto* bytes = static_cast<const char*>(chunk.data().data());
      message.text.append(bytes, std::min<std::size_t>(n, room));
      if (message.text.size() > text_limit) {
        message.oversized = true;
        message.text.clear();
        message.text.shrink_to_fit();
      }
    }
  } while (!socket.is_message_done());
  co_return message;
}

}  // namespace corvane::websocket
