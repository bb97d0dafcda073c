// libFuzzer target for the request body reader: the first part of the input is the Content-Type
// header, the second the body. JSON, URL-encoded and multipart bodies either read into a value or
// fail with a message; every text in the value is well-formed UTF-8.

#include <string>

#include <boost/json/value.hpp>

#include "core/unicode_text.hpp"
#include "fuzz_support.hpp"
#include "http_server/body_reader.hpp"
#include "http_server/media_type.hpp"

namespace {

void check_texts(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::string: {
      const auto& s = v.get_string();
      corvane::fuzz::check(corvane::text::is_valid_utf8({s.data(), s.size()}),
                           "body value text is not UTF-8", {s.data(), s.size()});
      break;
    }
    case boost::json::kind::array:
      for (const auto& e : v.get_array()) check_texts(e);
      break;
    case boost::json::kind::object:
      for (const auto& [k, e] : v.get_object()) {
        corvane::fuzz::check(corvane::text::is_valid_utf8({k.data(), k.size()}),
                             "body member name is not UTF-8", {k.data(), k.size()});
        check_texts(e);
      }
      break;
    default:
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parts = corvane::fuzz::split_parts(corvane::fuzz::as_text(data, size), 2);
  (void)corvane::http_server::parse_media_type(parts[0]);
  for (bool borrow : {false, true}) {
    auto body = corvane::http_server::read_request_body(parts[1], parts[0], borrow);
    if (!body) {
      corvane::fuzz::check(!body.error().message.empty(), "empty body error", parts[0]);
      continue;
    }
    if (body->value) check_texts(*body->value);
  }
  return 0;
}
