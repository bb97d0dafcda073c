// libFuzzer target for the road a chunked request body takes on the server: the listener's parser
// and read buffer, the body taken from what came with the head, then read after read as a socket
// hands the bytes out (Beast's read step, the one the listener awaits). The first three bytes of
// the input choose the header bound, the size of each read and the body limit; the rest is the
// body after a chunked head. The read buffer never holds more than the bound, the request's
// fields never more than the head and one bound of trailer; a read that fills the buffer is
// answered 400, or 431 when what it holds follows the last chunk's line; and how the bytes are
// cut into reads changes neither whether the request is taken nor its body. (Which error refuses
// a request may: the parser counts a chunk's size against the body limit again when it reads
// the chunk's line again, which it does after an extension's quoted string that runs on past the
// line's end.)

#include <algorithm>
#include <cstdint>
#include <string>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http.hpp>

#include "fuzz_support.hpp"
#include "http_server/request_reading.hpp"

namespace hs = corvane::http_server;
namespace http = boost::beast::http;
using corvane::fuzz::check;

namespace {

constexpr std::string_view kHead =
    "POST /take HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n";

// The bytes of a request as a socket hands them out, at most `piece` a read.
class Arriving {
 public:
  Arriving(std::string_view bytes, std::size_t piece) : rest_(bytes), piece_(piece) {}

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
    ec = {};
    if (rest_.empty()) {
      ec = boost::asio::error::eof;
      return 0;
    }
    const std::size_t n = boost::asio::buffer_copy(
        buffers, boost::asio::buffer(rest_.data(), std::min(piece_, rest_.size())));
    rest_.remove_prefix(n);
    return n;
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    boost::system::error_code ec;
    return read_some(buffers, ec);
  }

 private:
  std::string_view rest_;
  std::size_t piece_;
};

struct Outcome {
  boost::system::error_code ec;
  bool done = false;
  std::string body;
};

std::size_t field_bytes(const hs::RequestParser& parser) {
  std::size_t n = 0;
  for (const auto& field : parser.get()) n += field.name_string().size() + field.value().size();
  return n;
}

void check_held(const boost::beast::flat_buffer& buffer, const hs::RequestParser& parser,
                std::size_t bound, std::string_view input) {
  check(buffer.size() <= bound && buffer.capacity() <= bound, "read buffer past its bound", input);
  check(field_bytes(parser) <= kHead.size(), "trailer fields kept beside the head's", input);
}

void check_overflow(const boost::beast::flat_buffer& buffer, std::size_t bound,
                    std::string_view input) {
  check(buffer.size() == bound, "buffer overflow before the buffer was full", input);
  const std::string_view held(static_cast<const char*>(buffer.data().data()), buffer.size());
  const auto refusal = hs::overflow_refusal(held);
  check(refusal.status == 400 || refusal.status == 431, "overflow answered otherwise", input);
  if (refusal.status == 431) {
    const auto line = held.substr(held.starts_with("\r\n") ? 2 : 0);
    check(line.starts_with('0') && line.find("\r\n") != std::string_view::npos,
          "431 for what does not follow the last chunk's line", input);
  }
}

Outcome read_request(std::string_view input, std::size_t max_header, std::size_t piece,
                     std::uint64_t body_limit) {
  const std::size_t bound = hs::read_buffer_bound(max_header);
  const std::string bytes = std::string(kHead) + std::string(input);
  Arriving socket(bytes, piece);
  hs::RequestParser parser;
  parser.header_limit(static_cast<std::uint32_t>(max_header));
  parser.body_limit(boost::none);
  boost::beast::flat_buffer buffer(bound);
  Outcome out;
  http::read_header(socket, buffer, parser, out.ec);
  check(!out.ec, "the chunked head was refused", out.ec.message());
  parser.body_limit(body_limit);
  out.ec = hs::take_buffered_body(parser, buffer);
  check_held(buffer, parser, bound, input);
  while (!out.ec && !parser.is_done()) {
    http::read_some(socket, buffer, parser, out.ec);
    check_held(buffer, parser, bound, input);
  }
  if (out.ec == http::error::buffer_overflow) check_overflow(buffer, bound, input);
  out.done = parser.is_done();
  if (out.done) out.body = parser.get().body();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::size_t max_header = 64 + 16 * (data[0] % 64);
  const std::size_t piece = 1 + data[1] % 97;
  const std::uint64_t body_limit = std::uint64_t{1} << (data[2] % 21);
  const std::string_view input = corvane::fuzz::as_text(data + 3, size - 3);
  const Outcome cut = read_request(input, max_header, piece, body_limit);
  const Outcome whole = read_request(input, max_header, 65'536, body_limit);
  check(cut.done == whole.done && cut.body == whole.body && !cut.ec == !whole.ec,
        "the outcome depends on how the bytes were cut",
        cut.ec.message() + " / " + whole.ec.message());
  if (cut.done) check(cut.body.size() <= body_limit, "a body past its limit was taken", input);
  return 0;
}
