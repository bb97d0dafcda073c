#pragma once
// The listener's side of streamed answers (http_server/streamed_body.hpp), kept apart from the
// request loop; only the listener includes this header.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http_server/http_types.hpp"

namespace corvane::http_server {

// Writes the headers of `response` (connection: close; chunked on HTTP/1.1), then, unless the
// request was HEAD, runs its stream until the producer ends or the client goes. The caller closes
// the connection afterwards.
boost::asio::awaitable<void> write_streamed(boost::asio::ip::tcp::socket& socket,
                                            HttpResponse response, bool head_request,
                                            unsigned version);

}  // namespace corvane::http_server
