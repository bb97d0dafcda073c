#include "http_server/answer_head.hpp"

#include <charconv>
#include <cstdint>
#include <limits>

#include <boost/beast/http/status.hpp>

namespace corvane::http_server {
namespace {

std::string_view trim_spaces(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The headers whose handling Beast's message decides (framing and the connection's end).
bool frames_the_answer(std::string_view name) {
  return ascii_iequals(name, "content-length") || ascii_iequals(name, "transfer-encoding") ||
         ascii_iequals(name, "connection");
}

// Beast keeps a field's name and value lengths plus two in 16 bits, and throws above.
constexpr std::size_t kFieldLimit = std::numeric_limits<std::uint16_t>::max() - 2;

}  // namespace

bool plain_answer_head(const HttpResponse& response, unsigned version, bool keep, std::string& out) {
  const unsigned code = response.status;
  if (version != 11 || code < 200 || code > 999 || code == 204 || code == 304) return false;
  for (const auto& header : response.headers) {
    if (header.name.size() > kFieldLimit || header.value.size() > kFieldLimit) return false;
    if (frames_the_answer(header.name)) return false;
  }
  out.clear();
  out += "HTTP/1.1 ";
  out += static_cast<char>('0' + code / 100);
  out += static_cast<char>('0' + (code / 10) % 10);
  out += static_cast<char>('0' + code % 10);
  out += ' ';
  const auto reason =
      boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(code));
  out.append(reason.data(), reason.size());
  out += "\r\n";
  for (const auto& header : response.headers) {
    out += header.name;
    out += ": ";
    out += trim_spaces(header.value);
    out += "\r\n";
  }
  char digits[24];
  const auto length = std::to_chars(digits, digits + sizeof digits, response.body.size()).ptr;
  out += "Content-Length: ";
  out.append(digits, length);
  out += "\r\n";
  if (!keep) out += "Connection: close\r\n";
  out += "\r\n";
  return true;
}

}  // namespace corvane::http_server
