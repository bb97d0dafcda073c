#pragma once
// How the listener reads a request off a connection: the body the parser fills as bytes arrive,
// and the bound on what the read buffer holds while the parser waits for a whole line. Includes
// Beast's parser: only for the listener and the tests of its reading.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace corvane::http_server {

// A request body as text that grows only as its bytes arrive. Beast's string body sets a
// declared length aside whole at the first byte, so a client that declares much and sends little
// would hold memory it never filled; the listener grows this one ahead of each read instead
// (`grow_for_read`), within what the body holds of the node's bound.
struct ArrivingBody {
  using value_type = std::string;

  static std::uint64_t size(const value_type& body) { return body.size(); }

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(boost::beast::http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>& length, boost::system::error_code& ec) {
      ec = {};
      if (length && *length > body_.max_size()) ec = boost::beast::http::error::buffer_overflow;
    }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
      const std::size_t extra = boost::beast::buffer_bytes(buffers);
      if (extra > body_.max_size() - body_.size()) {
        ec = boost::beast::http::error::buffer_overflow;
        return 0;
      }
      ec = {};
      for (const auto piece : boost::beast::buffers_range_ref(buffers)) {
        body_.append(static_cast<const char*>(piece.data()), piece.size());
      }
      return extra;
    }

    void finish(boost::system::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

// The parser of a request. The fields of a chunked body's trailer section are read and dropped:
// Beast would add them to the head's fields, where a trailer's Host, Authorization or
// X-Forwarded-For would stand beside or before the head's own, and no trailer field may be merged
// into the head unless its definition allows it (RFC 9110 section 6.5.1). No route reads one.
class RequestParser : public boost::beast::http::request_parser<ArrivingBody> {
 private:
  using Field = boost::beast::http::field;
  using Text = boost::beast::string_view;
  using Error = boost::system::error_code;
  void on_field_impl(Field name, Text name_string, Text value, Error& ec) override {
    ec = {};
    if (is_header_done()) return;
    get().insert(name, name_string, value);
  }
};

// What the first read of a request takes at most, without waiting.
inline constexpr std::size_t kFirstRead = 8192;

// What a connection's read buffer may hold: the header block's bound. The parser takes a header
// block, a chunk-size line (with its extensions) or a trailer section only once it is whole in
// the buffer, which would otherwise grow for as long as a client keeps one of them going; past
// the bound a read fails with `http::error::buffer_overflow`.
inline std::size_t read_buffer_bound(std::size_t max_header) { return max_header; }

// Parses what of the body came in with the head; the parser's error, none while it needs more.
boost::system::error_code take_buffered_body(RequestParser& parser,
                                             boost::beast::flat_buffer& buffer);

// The status and text of an answer the listener gives itself.
struct ReadRefusal {
  unsigned status;
  std::string_view text;
};

inline constexpr std::string_view kHeaderLimitText = "request header fields too large";
inline constexpr std::string_view kLongChunkLineText = "malformed request: chunk line too long";

// The answer to a body whose reading filled the read buffer (`held`, what it holds): the last
// chunk's line, ended, and after it a trailer section without its end, 431, since trailer fields
// count as header fields; else a chunk line that did not end (or that the parser could not take
// once it did), 400.
ReadRefusal overflow_refusal(std::string_view held);

}  // namespace corvane::http_server
