// libFuzzer target for the frame reader of realtime WebSocket connections: the bytes a client
// sends after its handshake, read message by message as the connection loop reads them (the
// protocol library's own message bound off, the reader's bound in its place).
//   byte 0: the text bound (0 to 254, times 4; 255: none);
//   byte 1: how many bytes each read of the socket gives (0: up to 64 KiB), so that frames
//           arrive cut anywhere;
//   the rest: the client's frames.
// What a message gives must hold what the reader promises: a kept text within the bound,
// nothing kept of an oversized or a binary message.

#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/_experimental/test/stream.hpp>

#include "fuzz_support.hpp"
#include "websocket/frame_reader.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
using corvane::fuzz::check;

namespace {

constexpr std::string_view kHandshake =
    "GET /ws/org/production/chat HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
    "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
    "Sec-WebSocket-Version: 13\r\n\r\n";

using Socket = beast::websocket::stream<beast::test::stream>;

asio::awaitable<void> read_all(Socket& socket, std::uint64_t limit, std::size_t budget) {
  asio::cancellation_signal never;
  corvane::websocket::MessageReader<beast::test::stream> reader(socket, limit);
  for (std::size_t messages = 0;; ++messages) {
    auto [ec, message] =
        co_await reader.async_read(never.slot(), asio::as_tuple(asio::use_awaitable));
    if (ec) {
      check(message.text.empty() && !message.binary && !message.oversized,
            "a failed read gives no message");
      co_return;
    }
    // Every message takes at least one frame head of two bytes.
    check(messages < budget, "more messages than the input holds");
    if (message.binary) {
      check(message.text.empty() && !message.oversized, "nothing is kept of a binary message");
    } else if (message.oversized) {
      check(message.text.empty(), "nothing is kept of an oversized message");
    } else {
      // Not always UTF-8: the protocol library lets a text message end inside a character when
      // its last frame is empty, so the connection loop reads every text lossily.
      check(message.text.size() <= limit, "a kept text within the bound");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint64_t limit = data[0] == 255 ? UINT64_MAX : std::uint64_t{data[0]} * 4;
  const std::size_t read_size = data[1] == 0 ? 65536 : data[1];
  const std::string_view frames = corvane::fuzz::as_text(data + 2, size - 2);

  asio::io_context io;
  beast::test::stream client(io);
  Socket socket{beast::test::stream(io)};
  socket.next_layer().connect(client);
  socket.next_layer().append(kHandshake);
  boost::system::error_code ec;
  socket.accept(ec);
  if (ec) return 0;
  socket.read_message_max(0);
  socket.next_layer().read_size(read_size);
  socket.next_layer().append(frames);
  // The client has sent everything: reads past it see the end of the stream.
  client.close();
  asio::co_spawn(io, read_all(socket, limit, frames.size() / 2 + 1), asio::detached);
  io.run();
  return 0;
}
