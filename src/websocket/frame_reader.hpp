#pragma once
// Reads one whole message of a WebSocket client, bounded: the text of a message is kept up to
// its limit plus one byte, and the rest of a longer message is read and dropped, so a client
// cannot make the gateway hold more than the limit whatever it declares. The bytes go straight
// into the message's text, a small room first, the room doubling with each read of a longer
// message. The read is a chain of completion handlers, not a coroutine: a connection waiting for
// its next message holds the reader, its small room and the socket's pending read, and no frame
// of its own. Includes the wire library: only for the gateway's own sources.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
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

// The reader of one connection; one read at a time. It must outlive the read it started, and the
// completion runs on the stream's executor (where the connection's task runs).
template <class Stream>
class MessageReader {
 public:
  MessageReader(boost::beast::websocket::stream<Stream>& socket, std::uint64_t text_limit)
      : socket_(socket),
        limit_(text_limit),
        keep_(text_limit == UINT64_MAX ? text_limit : text_limit + 1) {}

  // Completes with the next whole message, or with the error that ended the read (and an empty
  // message). `cancel` cancels the read.
  template <class Token>
  auto async_read(boost::asio::cancellation_slot cancel, Token&& token) {
    using Signature = void(boost::system::error_code, Received);
    return boost::asio::async_initiate<Token, Signature>(
        [this, cancel](auto handler) {
          want_ = kFirstMessageRead;
          message_ = {};
          step(cancel, std::move(handler));
        },
        token);
  }

 private:
  template <class Handler>
  void step(boost::asio::cancellation_slot cancel, Handler handler) {
    namespace asio = boost::asio;
    // A message that is dropped is read into the same room over and over; a kept text grows by
    // the read, never past its limit plus the one byte that tells it is longer.
    const bool dropping = message_.binary || message_.oversized;
    const std::size_t kept = dropping ? 0 : message_.text.size();
    const std::size_t room =
        dropping ? want_ : static_cast<std::size_t>(std::min<std::uint64_t>(want_, keep_ - kept));
    message_.text.resize(kept + room);
    auto next = [this, kept, cancel, handler = std::move(handler)](boost::system::error_code ec,
                                                                    std::size_t n) mutable {
      message_.text.resize(kept + n);
      if (ec) {
        message_ = {};
        return std::move(handler)(ec, Received{});
      }
      if (socket_.got_binary()) message_.binary = true;
      if (!message_.binary && message_.text.size() > limit_) message_.oversized = true;
      want_ = std::min(want_ * 2, kLargestMessageRead);
      if (!socket_.is_message_done()) return step(cancel, std::move(handler));
      Received whole = std::exchange(message_, Received{});
      if (whole.binary || whole.oversized) {
        whole.text.clear();
        whole.text.shrink_to_fit();
      }
      // Last: the handler may start the next read.
      std::move(handler)(ec, std::move(whole));
    };
    socket_.async_read_some(
        asio::buffer(message_.text.data() + kept, room),
        asio::bind_cancellation_slot(cancel, std::move(next)));
  }

  boost::beast::websocket::stream<Stream>& socket_;
  const std::uint64_t limit_;
  const std::uint64_t keep_;
  std::size_t want_ = kFirstMessageRead;
  Received message_;
};

}  // namespace corvane::websocket
