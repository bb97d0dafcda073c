// libFuzzer target for response bodies and headers the HTTP client reads: the input as a body of
// every format (text, JSON, NDJSON, CSV, XML), as a server-sent event stream fed in pieces and
// read into its events or a chat answer, and as a Link header that pagination follows.

#include <string>

#include <boost/json/value.hpp>

#include "config/types/data_type.hpp"
#include "config/types/pagination.hpp"
#include "fuzz_support.hpp"
#include "http_client/body_decode.hpp"
#include "http_client/chat_stream.hpp"
#include "http_client/pagination.hpp"

namespace hc = corvane::http_client;
using corvane::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = corvane::fuzz::as_text(data, size);
  using corvane::config::DataType;
  for (auto format : {DataType::Text, DataType::Json, DataType::Ndjson, DataType::Csv,
                      DataType::Xml}) {
    auto body = hc::parse_body_as(text, format);
    if (!body) check(!body.error().empty(), "empty body error", text);
  }

  // The stream arrives in pieces whose sizes the first byte chooses.
  std::size_t pieces = 0;
  const hc::TextListener listener = [&](std::string_view piece) { pieces += piece.size(); };
  std::size_t heard = 0;
  const hc::EventListener events = [&](const boost::json::value&) { ++heard; };
  hc::SseReader reader(&listener, &events);
  const std::size_t step = size ? 1 + data[0] % 17 : 1;
  for (std::size_t at = 0; at < size && !reader.done(); at += step) {
    reader.feed(text.substr(at, step));
  }
  auto answer = reader.finish();
  if (answer && answer->is_array()) {
    check(answer->get_array().size() == heard, "an event kept that no listener heard");
  } else if (answer) {
    check(answer->is_object(), "stream answer is neither events nor a chat answer");
  }

  corvane::config::Pagination settings;
  boost::json::object headers;
  headers["link"] = std::string(text);
  boost::json::object page;
  page["status"] = 200;
  page["headers"] = std::move(headers);
  page["body"] = boost::json::array{1, 2};
  std::string url = "https://api.example/items?page=1";
  if (hc::advance_pagination(page, settings, url)) {
    check(url.size() <= size, "next link longer than the header", url);
  }
  return 0;
}
