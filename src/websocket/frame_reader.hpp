#pragma once
// Reads one whole message of a WebSocket client, bounded: the text of a message is kept up to
// its limit plus one byte, and the rest of a longer message is read and dropped, so a client
// cannot make the gateway hold more than the limit whatever it declares. The bytes go straight
// into the message's text, a small room first (all a connection waiting for its next message
// holds), the room doubling with each read of a longer message. Includes the wire library: only
// for the gateway's own sources.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace corvane::websocket {

// One whole message from the client: its text (at most `text_limit` + 1 bytes kept), or that it
// was binary or longer than the limit.
struct Received {
  bool binary = false;
  bool oversized = false;
  std::string text;
};

// The first read's room and the largest.
inline constexpr std::size_t kFirstMessageRead = 128;
inline constexpr std::size_t kLargestMessageRead = 65536;

// Nothing when the read failed (`ec` says why).
template <class Stream>
boost::asio::awaitable<std::optional<Received>> read_message(
    boost::beast::websocket::stream<Stream>& socket, std::uint64_t text_limit,
    boost::asio::cancellation_slot cancel, boost::system::error_code& ec) {
  namespace asio = boost::asio;
  Received message;
  const std::uint64_t keep = text_limit == UINT64_MAX ? text_limit : text_limit + 1;
  std::size_t want = kFirstMessageRead;
  do {
    // A message that is dropped is read into the same room over and over; a kept text grows by
    // the read, never past its limit plus the one byte that tells it is longer.
    const bool dropping = message.binary || message.oversized;
    const std::size_t kept = dropping ? 0 : message.text.size();
    const std::size_t room =
        dropping ? want : static_cast<std::size_t>(std::min<std::uint64_t>(want, keep - kept));
    message.text.resize(kept + room);
    const std::size_t n = co_await socket.async_read_some(
        asio::buffer(message.text.data() + kept, room),
        asio::bind_cancellation_slot(cancel, asio::redirect_error(asio::use_awaitable, ec)));
    message.text.resize(kept + n);
    if (ec) co_return std::nullopt;
    if (socket.got_binary()) message.binary = true;
    if (!message.binary && message.text.size() > text_limit) message.oversized = true;
    want = std::min(want * 2, kLargestMessageRead);
  } while (!socket.is_message_done());
  if (message.binary || message.oversized) {
    message.text.clear();
    message.text.shrink_to_fit();
  }
  co_return message;
}

}  // namespace corvane::websocket
