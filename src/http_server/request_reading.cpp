#include "http_server/request_reading.hpp"

#include <algorithm>

namespace corvane::http_server {

namespace http = boost::beast::http;

boost::system::error_code take_buffered_body(RequestParser& parser,
                                             boost::beast::flat_buffer& buffer) {
  boost::system::error_code ec;
  while (buffer.size() > 0 && !parser.is_done()) {
    const std::size_t used = parser.put(buffer.data(), ec);
    buffer.consume(used);
    if (ec == http::error::need_more) return {};
    if (ec || used == 0) return ec;
  }
  return ec;
}

ReadRefusal overflow_refusal(std::string_view held) {
  // The parser reads the CRLF that ends a chunk's data with the next chunk line.
  if (held.starts_with("\r\n")) held.remove_prefix(2);
  // The last chunk's size is zero, in any number of digits; its line may have extensions.
  const std::size_t digits = std::min(held.find_first_not_of('0'), held.size());
  const bool last_chunk = digits > 0 && digits < held.size() &&
                          std::string_view("\r;\t ").find(held[digits]) != std::string_view::npos;
  if (last_chunk && held.find("\r\n") != std::string_view::npos) return {431, kHeaderLimitText};
  return {400, kLongChunkLineText};
}

}  // namespace corvane::http_server
