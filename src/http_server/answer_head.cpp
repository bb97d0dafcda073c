/*
 * Writes an HTTP/1.1 answer head straight into a string. plain_answer_head first turns away the
 * answers it does not handle, adding up header sizes in the same pass, then reserves once and
 * copies the pieces in order.
 */
#include "http_server/answer_head.hpp"

#include <charconv>
#include <cstring>
#include <cstdint>
#include <limits>

#include <boost/beast/http/status.hpp>

#include "core/unicode_text.hpp"

namespace corvane::http_server {
namespace {

// The headers whose handling Beast's message decides (framing and the connection's end).
bool frames_the_answer(std::string_view name) {
  // The length picks the single candidate, so most names are dismissed without comparing text.
  switch (name.size()) {
    case 10: return text::equals_ascii_nocase(name, "connection");
    case 14: return text::equals_ascii_nocase(name, "content-length");
    case 17: return text::equals_ascii_nocase(name, "transfer-encoding");
    default: return false;
  }
}

// Beast keeps a field's name and value lengths plus two in 16 bits, and throws above.
constexpr std::size_t kFieldLimit = std::numeric_limits<std::uint16_t>::max() - 2;

bool oversized(const HttpHeader& header) {
  return header.name.size() > kFieldLimit || header.value.size() > kFieldLimit;
}

bool is_ows(char c) { return c == ' ' || c == '\t'; }

// A header value as it is sent, without the blanks around it; most values have none.
std::string_view sent_value(std::string_view value) {
  if (value.empty() || (!is_ows(value.front()) && !is_ows(value.back()))) return value;
  return trim_ows(value);
}

}  // namespace

const HttpHeader* oversized_header(const HttpResponse& response) {
  for (const auto& header : response.headers) {
    if (oversized(header)) return &header;
  }
  return nullptr;
}

bool plain_answer_head(const HttpResponse& response, unsigned version, bool keep, std::string& out) {
  const unsigned code = response.status;
  if (version != 11 || code < 200 || code > 999 || code == 204 || code == 304) return false;
  std::size_t fields = 0;
  for (const auto& header : response.headers) {
    if (frames_the_answer(header.name) || oversized(header)) return false;
    // Four bytes per header for the line break before it and the colon and blank after its name.
    fields += header.name.size() + header.value.size() + 4;
  }
  const auto reason =
      boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(code));
  // Exactly 13 characters with no terminating zero, which is why its size is passed along when it
  // is copied.
  char status[13] = {'H', 'T', 'T', 'P', '/', '1', '.', '1', ' ',
                     static_cast<char>('0' + code / 100), static_cast<char>('0' + (code / 10) % 10),
                     static_cast<char>('0' + code % 10), ' '};
  char length[48] = "\r\nContent-Length: ";
  // The literal is 18 characters long, so digits start there, over its terminating zero; the 30
  // bytes left exceed the 20 digits of the largest 64-bit size.
  char* end = std::to_chars(length + 18, length + sizeof length, response.body.size()).ptr;
  // An upper bound, since values are counted untrimmed; 4 is the closing blank line and 19 the
  // Connection line. Status 200, one header a with value " b " and a 5-byte body reserve
  // 13+2+19+4+8 = 46 bytes on a kept connection, of which 44 are written.
  const std::size_t size =
      sizeof status + reason.size() + (end - length) + 4 + (keep ? 0 : 19) + fields;
  out.resize_and_overwrite(size, [&](char* at, std::size_t) {
    char* const first = at;
    const auto put = [&at](std::string_view text) {
      std::memcpy(at, text.data(), text.size());
      at += text.size();
    };
    put(std::string_view(status, sizeof status));
    put(reason);
    for (const auto& header : response.headers) {
      put("\r\n");
      put(header.name);
      put(": ");
      put(sent_value(header.value));
    }
    put(std::string_view(length, static_cast<std::size_t>(end - length)));
    if (!keep) put("\r\nConnection: close");
    put("\r\n\r\n");
    // The count really written becomes the string's length, cutting off what trimming saved.
    return static_cast<std::size_t>(at - first);
  });
  return true;
}

}  // namespace corvane::http_server
