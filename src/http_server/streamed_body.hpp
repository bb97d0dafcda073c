#pragma once
// A response body that is produced while it is being sent: the listener writes the headers, then
// hands the producer a writer for the pieces (chunked on HTTP/1.1). The producer runs until it
// returns or the client goes: the listener watches the connection and cancels the producer's
// pending wait as soon as the client closes it, so a stream never outlives its client.

#include <functional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace corvane::http_server {

// Sends one piece; completes with false when the client is gone (nothing more can be sent).
using BodyWriter = std::function<boost::asio::awaitable<bool>(std::string_view piece)>;

struct StreamedBody {
  // Writes the body through the writer. Runs on the connection's own strand; per-operation
  // cancellation reaches its waits when the client goes.
  std::function<boost::asio::awaitable<void>(BodyWriter write)> produce;
};

}  // namespace corvane::http_server
