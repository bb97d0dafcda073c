// The request body reader: branch choice, JSON, form and multipart bodies, and their failures.

#include <string>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "http_server/body_reader.hpp"

namespace corvane::http_server {
namespace {

// Checks how read_request_body turns a body and its content type into a JSON value, the raw text
// and, where that text differs, the raw bytes. The tests are tables of cases that compare the
// value as compact JSON through value_text, while `nested` and `part` build the deep arrays and
// multipart sections fed in. Bodies that are not valid JSON still succeed, as a base64 string;
// malformed multipart bodies are errors.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// "absent", or the compact JSON of the value.
std::string value_text(const ParsedRequestBody& body) {
  return body.value ? boost::json::serialize(*body.value) : "absent";
}

TEST(BodyReader, ChoosesTheBranchAndBuildsBothForms) {
  struct Case {
    std::string name, body, content_type;
    bool borrow;
    std::string value;
    std::string raw;  // "absent" when none
  };
  // Text that does not parse as JSON becomes the base64 of the whole body: "hello" gives
  // "aGVsbG8=". In the form `a=1&b=2&a=3&&c` the repeated `a` becomes the array ["1","3"] at its
  // first position, the empty piece between the two ampersands is dropped, and `c` without an
  // equals sign gets "". The form type is matched with case, so its capitals fall through to the
  // JSON branch.
  const Case cases[] = {
      {"empty json", "", "application/json", false, "absent", "absent"},
      {"empty form", "", "application/x-www-form-urlencoded", false, "absent", "absent"},
      {"object as text/plain", R"({"a":1})", "text/plain", false, R"({"a":1})", R"({"a":1})"},
      {"no content type", "[1,2]", "", false, "[1,2]", "[1,2]"},
      {"not json", "hello", "application/json", false, R"("aGVsbG8=")", "hello"},
      {"trailing letter", R"({"a":1} x)", "application/json", false, R"("eyJhIjoxfSB4")",
       R"({"a":1} x)"},
      {"trailing blanks", "{\"a\":1} \r\n\t", "application/json", false, R"({"a":1})",
       "{\"a\":1} \r\n\t"},
      {"big integers", "[18446744073709551615,-9223372036854775808,1.5]", "application/json",
       false, "[18446744073709551615,-9223372036854775808,1.5E0]",
       "[18446744073709551615,-9223372036854775808,1.5]"},
      {"form", "a=1&b=2&a=3&&c", "application/x-www-form-urlencoded", false,
       R"({"a":["1","3"],"b":"2","c":""})", "a=1&b=2&a=3&&c"},
      {"form decoding", "n=a+b&w=%C3%B6&bad=%FF", "application/x-www-form-urlencoded; charset=x",
       false, R"({"n":"a b","w":"ö","bad":"�"})", "n=a+b&w=%C3%B6&bad=%FF"},
      {"form type in capitals is json", "a=1", "APPLICATION/X-WWW-FORM-URLENCODED", false,
       R"("YT0x")", "a=1"},
      {"borrowed json", R"({"a":1})", "application/json", true, "absent", R"({"a":1})"},
      {"borrow leaves forms alone", "a=1", "application/x-www-form-urlencoded", true,
       R"({"a":"1"})", "a=1"},
      {"invalid utf-8 raw text", "\"\xFF\"", "text/plain", false, R"("Iv8i")", "\"\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With `borrow` set, a JSON body yields no value, just its raw text, while a form is parsed as
    // usual.
    auto parsed = read_request_body(c.body, c.content_type, c.borrow);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(value_text(*parsed), c.value);
    // An invalid byte shows as U+FFFD here: the single byte FF becomes the three bytes EF BF BD,
    // so this text can be longer than the body.
    EXPECT_EQ(parsed->raw_body.value_or("absent"), c.raw);
    // What a check reads is the body as it came, whatever the text shows.
    if (parsed->raw_body) EXPECT_EQ(parsed->raw_bytes.value_or(*parsed->raw_body), c.body);
  }
}

TEST(BodyReader, NestingDepthLimitIs127) {
  // 127 opening brackets are still read as an array. One more is not an error either: the body is
  // then handled like text that is not JSON and comes back as a base64 string.
  auto ok = read_request_body(nested(127), "application/json", false);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->value->is_array());
  auto deep = read_request_body(nested(128), "application/json", false);
  ASSERT_TRUE(deep);
  EXPECT_TRUE(deep->value->is_string());
}

std::string part(std::string_view headers, std::string_view data) {
  // `headers` must bring its own CRLF after each line, since the CRLF added here is the blank line
  // that ends them. The CRLF after the data belongs to the next boundary and does not count as
  // data: "abc" gives a size of 3, not 5.
  return "--B\r\n" + std::string(headers) + "\r\n" + std::string(data) + "\r\n";
}

TEST(BodyReader, MultipartPartsBecomeFieldsAndFiles) {
  struct Case {
    std::string name, body, value;
  };
  // A part is a file when it has a file name or a declared type other than text/plain; otherwise
  // it is a text field. `size` counts the bytes before base64, so "abc" gives "YWJj" with size 3.
  // The byte-order mark case passes its length of 6 explicitly, because a plain C string would end
  // at the first zero byte of its UTF-16 text.
  const Case cases[] = {
      {"text fields and a file",
       part("Content-Disposition: form-data; name=\"x\"\r\n", "1") +
           part("Content-Disposition: form-data; name=\"x\"\r\n", "2") +
           part("Content-Disposition: form-data; name=\"f\"; filename=\"a.png\"\r\n"
                "Content-Type: image/png\r\n",
                "abc") +
           "--B--\r\n",
       R"({"x":["1","2"],"f":{"data":"YWJj","size":3,"filename":"a.png","content_type":"image/png"}})"},
      {"json part without file name is a file",
       part("Content-Disposition: form-data; name=\"j\"\r\nContent-Type: application/json\r\n",
            "{}") + "--B--",
       R"({"j":{"data":"e30=","size":2,"content_type":"application/json"}})"},
      {"file name makes a file even for text",
       part("Content-Disposition: form-data; name=\"t\"; filename=\"t.txt\"\r\n"
            "Content-Type: text/plain\r\n",
            "hi") + "--B--",
       R"({"t":{"data":"aGk=","size":2,"filename":"t.txt","content_type":"text/plain"}})"},
      {"nameless parts collect under unknown",
       part("Content-Disposition: form-data\r\n", "a") +
           part("Content-Disposition: form-data\r\n", "b") + "--B--",
       R"({"unknown":["a","b"]})"},
      {"declared type is compared lowered",
       part("Content-Disposition: form-data; name=\"t\"\r\nContent-Type: Text/Plain\r\n", "hi") +
           "--B--",
       R"({"t":"hi"})"},
      {"latin-1 charset",
       part("Content-Disposition: form-data; name=\"t\"\r\n"
            "Content-Type: text/plain; charset=ISO-8859-1\r\n",
            "caf\xE9") + "--B--",
       R"({"t":"café"})"},
      {"byte-order mark wins over the label",
       part("Content-Disposition: form-data; name=\"t\"\r\n"
            "Content-Type: text/plain; charset=iso-8859-1\r\n",
            std::string("\xFF\xFEh\0i\0", 6)) + "--B--",
       R"({"t":"hi"})"},
      {"unknown charset is utf-8",
       part("Content-Disposition: form-data; name=\"t\"\r\n"
            "Content-Type: text/plain; charset=no-such\r\n",
            "\xC3\xB6") + "--B--",
       R"({"t":"ö"})"},
      {"normalised declared type",
       part("Content-Disposition: form-data; name=\"f\"; filename=\"a\"\r\n"
            "Content-Type: Image/PNG; Name=Pic\r\n",
            "") + "--B--",
       R"({"f":{"data":"","size":0,"filename":"a","content_type":"image/png; name=Pic"}})"},
      {"names and file names read as UTF-8",
       part("Content-Disposition: form-data; name=\"n\xC4\"\r\n", "1") +
           part("Content-Disposition: form-data; name=\"f\"; filename=\"\xFF.txt\"\r\n"
                "Content-Type: image/png\r\n",
                "") +
           "--B--",
       R"({"n�":"1","f":{"data":"","size":0,"filename":"�.txt","content_type":"image/png"}})"},
      {"no parts", "--B--\r\n", "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = read_request_body(c.body, "multipart/form-data; boundary=B", false);
    ASSERT_TRUE(parsed) << parsed.error().message << ": " << parsed.error().cause.value_or("");
    EXPECT_EQ(value_text(*parsed), c.value);
    // Multipart bodies come back without raw text, unlike JSON and form bodies that are not empty.
    EXPECT_FALSE(parsed->raw_body);
  }
}

TEST(BodyReader, MultipartFailures) {
  struct Case {
    std::string name, content_type, body;
    std::string_view message;
  };
  // A part with no data, so its size is what the boundary line, header and line ends cost.
  std::string filler = part("Content-Disposition: form-data; name=\"f\"; filename=\"f\"\r\n", "");
  std::string close = "--B--";
  // The data that fills the body exactly to the limit. The empty part takes 65 bytes and the
  // closing boundary 5, so the data gets the limit less 70.
  std::size_t room = kMultipartBodyLimit - filler.size() - close.size();
  std::string at_limit =
      part("Content-Disposition: form-data; name=\"f\"; filename=\"f\"\r\n", std::string(room, 'x')) +
      close;
  // An empty body is no excuse for a missing boundary: it is refused here, while an empty JSON or
  // form body is simply absent. In the second case a boundary is present, but the subtype must
  // match in full, so the error is still the boundary one.
  const Case cases[] = {
      {"no boundary", "multipart/form-data", "", kBoundaryError},
      {"other subtype", "multipart/form-data-x; boundary=B", "--B--", kBoundaryError},
      {"unquoted blank ends the type", "multipart/form-data boundary=B", "--B--", kBoundaryError},
      {"ends early", "multipart/form-data; boundary=B",
       "--B\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\n1", kMultipartError},
      {"no opening boundary", "multipart/form-data; boundary=B", "garbage", kMultipartError},
      {"one byte over 2 MiB", "multipart/form-data; boundary=B", at_limit + "x", kMultipartError},
  };
  // Guards the arithmetic above: if the body were shorter than the limit, the case with one more
  // byte would not cross it.
  ASSERT_EQ(at_limit.size(), kMultipartBodyLimit);
  // The limit is inclusive: a body of exactly this size is still read.
  EXPECT_TRUE(read_request_body(at_limit, "multipart/form-data; boundary=B", false));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = read_request_body(c.body, c.content_type, false);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().message, c.message);
  }
}

}  // namespace
}  // namespace corvane::http_server
