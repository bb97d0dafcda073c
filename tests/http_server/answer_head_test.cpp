// The listener writes most answers from plain_answer_head and the body: the bytes must be the
// ones Beast's serializer writes for the same answer, which the listener used for all of them.

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include <boost/beast/http.hpp>

#include "http_server/answer_head.hpp"

namespace corvane::http_server {
namespace {

namespace http = boost::beast::http;

// The answer as the listener's Beast path writes it.
std::string beast_bytes(const HttpResponse& response, bool head_request, unsigned version,
                        bool keep) {
  // The order of steps matters: the version is set before keep_alive, whose effect on the
  // Connection header depends on it, and the body before prepare_payload, which takes
  // Content-Length from it.
  http::response<http::string_body> message;
  message.version(version);
  message.result(response.status);
  // insert, unlike set, keeps earlier fields of the same name, so two `set-cookie` values stay two
  // lines.
  for (const auto& header : response.headers) message.insert(header.name, header.value);
  if (head_request) {
    // The length is declared while the message body stays empty: for "0123456789" the output says
    // Content-Length 10 and ends after the head.
    message.content_length(response.body.size());
  } else {
    message.body() = response.body;
    message.prepare_payload();
  }
  message.keep_alive(keep);
  std::ostringstream out;
  out << message;
  return out.str();
}

TEST(AnswerHead, WritesWhatBeastWrites) {
  struct Case {
    const char* name;
    HttpResponse response;
    bool head_request = false;
    bool keep = true;
  };
  // Shared by several cases, so that they differ just in body, method or connection handling.
  const HeaderList product = {{"x-powered-by", "corvane"},
                              {"content-type", "application/json"},
                              {"access-control-allow-origin", "*"},
                              {"vary", "origin, access-control-request-method"}};
  const Case cases[] = {
      {"an interface's answer", {200, product, R"({"data":{}})"}},
      {"the connection ends with it", {200, product, "{}"}, false, false},
      {"HEAD: the length of the body left out", {200, product, "0123456789"}, true},
      {"no headers, empty body", {200, {}, ""}},
      {"an error status", {404, {{"content-type", "text/plain"}}, "not found"}},
      {"a status without a reason", {299, {}, "x"}},
      {"the highest status", {999, {}, "x"}},
      {"values trimmed of spaces and tabs, an empty one, a name twice",
       {201,
        {{"X-Mixed-Case", " \tpadded\t "}, {"x-empty", ""}, {"set-cookie", "a=1"},
         {"set-cookie", "b=2"}, {"x-inner", "a \t b"}},
        "created"}},
      {"values with blanks at one end only, or nothing but blanks",
       {200,
        {{"x-lead", " lead"}, {"x-trail", "trail\t"}, {"x-blank", " \t "}, {"x-one", "1"}},
        "ok"}},
  };
  for (const auto& c : cases) {
    std::string head;
    // 11 is HTTP/1.1 in Beast's notation. A false result would mean the answer is left to Beast,
    // and there would be no head to compare.
    ASSERT_TRUE(plain_answer_head(c.response, 11, c.keep, head)) << c.name;
    // The head is the same for HEAD and GET, so the function is not told which it is; the caller
    // decides whether the body follows.
    const std::string written = head + (c.head_request ? std::string() : c.response.body);
    EXPECT_EQ(written, beast_bytes(c.response, c.head_request, 11, c.keep)) << c.name;
  }
}

TEST(AnswerHead, LeavesToBeastWhatItFramesItself) {
  struct Case {
    const char* name;
    HttpResponse response;
    unsigned version = 11;
  };
  // Each case has one reason to be refused. In the last, an acceptable header precedes the
  // overlong name, so the refusal must also come when part of the head may already have been
  // handled.
  const Case cases[] = {
      {"HTTP/1.0", {200, {}, "x"}, 10},
      {"no content", {204, {}, ""}},
      {"not modified", {304, {}, ""}},
      {"informational", {103, {}, ""}},
      {"a length of its own", {200, {{"Content-Length", "3"}}, "abc"}},
      {"a coding of its own", {200, {{"TRANSFER-ENCODING", "chunked"}}, "abc"}},
      {"a connection header", {200, {{"connection", "keep-alive"}}, "abc"}},
      {"a value too long for Beast", {200, {{"x-long", std::string(70000, 'a')}}, ""}},
      {"a name too long for Beast",
       {200, {{"x-fine", "1"}, {std::string(70000, 'n'), "v"}}, ""}},
  };
  for (const auto& c : cases) {
    std::string head;
    // False is the signal to take the Beast path; what `head` holds then is not checked, so
    // callers should not use it.
    EXPECT_FALSE(plain_answer_head(c.response, c.version, true, head)) << c.name;
  }
}

}  // namespace
}  // namespace corvane::http_server
