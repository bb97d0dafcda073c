/*
 * Pins down the exact output of the text filters: case styles, number formatting, extraction,
 * percent-encoding, markup stripping and hashing. Most rows give a filter step, its input and the
 * expected outcome, and pass through check_cases to the shared step checker with a new
 * FunctionFilters. Failures are compared as text as well, with "parse error: " marking a step
 * refused before it runs and "error: " one that fails on its value. Word splitting and white space
 * collapsing are also tested by calling their functions directly.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "filter_cases.hpp"
#include "template_sources/function_filters.hpp"
#include "template_sources/text_functions.hpp"

namespace corvane::template_sources {
namespace {

using templates::TemplateValue;

// The outcome as one text: the value's text ("null" for null), or "error: " and the message.
std::string run(std::string_view step, TemplateValue value) {
  // For inputs that a table row does not express as text, such as a boolean.
  return testing::run_step(FunctionFilters(), step, std::move(value));
}

using testing::Case;

void check_cases(const std::vector<Case>& cases) {
  testing::check_steps(FunctionFilters(), cases);
}

TEST(TextFilters, CaseStyles) {
  // In sentence_case a pending capital waits for the next letter and is not used up by digits or
  // spaces, so 1st becomes 1St and 3.5beta becomes 3.5Beta. No space is needed after the closing
  // mark, as you?i shows.
  check_cases({
      {"snake_case", "XMLHttpRequest2Go", "xml_http_request_2_go"},
      {"kebab_case", "HelloWorld", "hello-world"},
      {"camel_case", "user ID number", "userIdNumber"},
      {"pascal_case", "hello_world", "HelloWorld"},
      {"title_case", "hello_world", "Hello World"},
      {"snake_case", "", ""},
      {"pascal_case", "-- !! --", ""},
      {"title_case", "stra\u00dfe \u00e9t\u00e9", "Stra\u00dfe \u00c9t\u00e9"},
      {"pascal_case", "\u00dfa", "SSa"},  // the full upper-case mapping of the first letter
      {"sentence_case", "hello. how ARE you?i am fine", "Hello. How are you?I am fine"},
      {"sentence_case", "1st place", "1St place"},
      {"sentence_case", "NASA LAUNCHED. it flew!", "Nasa launched. It flew!"},
      {"sentence_case", "version 3.5beta", "Version 3.5Beta"},
  });
  using V = std::vector<std::string>;
  // The last capital of a run starts the next word when a lower-case letter follows: XMLHttp
  // splits before the H, and ABCd gives AB and Cd. A run with nothing after it, like ABC, stays
  // whole.
  EXPECT_EQ(split_words("XMLHttpRequest"), (V{"XML", "Http", "Request"}));
  EXPECT_EQ(split_words("user_id2Value"), (V{"user", "id", "2", "Value"}));
  EXPECT_EQ(split_words("hello-world  foo"), (V{"hello", "world", "foo"}));
  EXPECT_EQ(split_words("ABC"), (V{"ABC"}));
  EXPECT_EQ(split_words("ABCd"), (V{"AB", "Cd"}));
}

TEST(TextFilters, GroupedNumbers) {
  // Exact ties go to the even digit: -1234.5 gives -1,234 but -1235.5 gives -1,236, and 0.125
  // gives 0.12. The second argument separates thousands and the third marks decimals; an empty
  // thousands separator turns grouping off. A negative value that rounds to zero keeps its sign.
  check_cases({
      {"number_format(2)", "1234567.891", "1,234,567.89"},
      {"number_format(0)", "-1234.5", "-1,234"},
      {"number_format(0)", "-1235.5", "-1,236"},
      {"number_format(2)", "0.125", "0.12"},
      {"number_format(2)", "2.675", "2.67"},  // the stored binary value lies below the tie
      {"number_format(2, '.', ',')", "1234.5", "1.234,50"},
      {"number_format(2, '')", "1234.5", "1234.50"},
      {"number_format(2)", "-0.001", "-0.00"},
      {"number_format", "123", "123"},
      {"number_format(1, ' ')", "1e21", "1 000 000 000 000 000 000 000.0"},
      {"number_format(2)", "abc", "error: number_format: Cannot convert 'abc' to number"},
      {"number_format(x)", "1", "parse error: number_format: 'x' is not a decimal count"},
      {"number_format(70000)", "1",
       "error: number_format: a decimal count of 70000 is above the limit of 65535"},
  });
  EXPECT_EQ(run("number_format(2)", TemplateValue{true}), "1.00");
}

TEST(TextFilters, ExtractAddressesDomainsAndUrls) {
  check_cases({
      {"extract_email", "Write to jane.doe+news@mail.example.com today", "jane.doe+news@mail.example.com"},
      {"extract_domain", "Write to jane.doe+news@mail.example.com today", "mail.example.com"},
      {"extract_domain", "see https://www.example.org/docs/start", "example.org"},
      {"extract_domain", "release 1.2.3", "1.2.3"},
      {"extract_domain", "no domain here", "null"},
      {"extract_email", "nobody", "null"},
      {"extract_url", "go to https://example.com/a?b=1 now", "https://example.com/a?b=1"},
      {"extract_url", "(see https://example.com/x)", "https://example.com/x)"},
      {"extract_url", "go to https://example.com/a\u3000b", "https://example.com/a"},
      {"extract_url", "HTTPS://EXAMPLE.COM", "null"},
      {"extract_url_path", "at https://example.com/a/b?x=1#frag", "/a/b"},
      {"extract_url_path", "at https://example.com", "/"},
      {"extract_url_path", "at https://example.com?next=/x", "/x"},
      {"extract_url_path", "nothing", "null"},
  });
}

TEST(TextFilters, PercentEncodingAndDecoding) {
  // encode_uri leaves separators such as / ? = and the percent sign alone, while the component
  // form encodes them. Decoding keeps malformed escapes as they stand and does not turn + into a
  // space. Error indexes count decoded bytes: in ab%E2%82 the broken sequence starts at 2, after a
  // and b.
  check_cases({
      {"encode_uri", "a b/\u00fc?x=1", "a%20b/%C3%BC?x=1"},
      {"encode_uri_component", "a b/\u00fc?x=1", "a%20b%2F%C3%BC%3Fx%3D1"},
      {"url_encode", "a b/\u00fc?x=1", "a%20b%2F%C3%BC%3Fx%3D1"},
      {"encode_uri", "50%25 {x}|^`\\", "50%25%20%7Bx%7D%7C%5E%60%5C"},
      {"encode_uri_component", "!'()*-._~#$&+,:;=@[]", "!'()*-._~%23%24%26%2B%2C%3A%3B%3D%40%5B%5D"},
      {"decode_uri", "%41%zz", "A%zz"},
      {"decode_uri", "%c3%bc%", "\u00fc%"},
      {"url_decode", "a+b", "a+b"},
      {"decode_uri", "%FF", "error: decode_uri: invalid utf-8 sequence of 1 bytes from index 0"},
      {"url_decode", "ab%E2%82", "error: decode_uri_component: incomplete utf-8 byte sequence from index 2"},
  });
}

TEST(TextFilters, StripMarkup) {
  // Script and style contents vanish with their tags, and block elements become line breaks with
  // no blank lines between. In Markdown a link keeps its text, but an image goes together with its
  // alt text; rules and raw HTML are dropped, while code block contents stay.
  check_cases({
      {"strip_tags", "<p>Hello <b>world</b></p><script>alert(1)</script><p>Bye</p>", "Hello world\nBye"},
      {"strip_tags", "a<br>b", "a\nb"},
      {"strip_tags", "Tom &amp; Jerry &lt;3", "Tom & Jerry <3"},
      {"strip_tags", "<div><style>p{}</style><ul><li>one</li><li>two</li></ul></div>", "one\ntwo"},
      {"strip_tags", "<p>unclosed <i>markup", "unclosed markup"},
      {"strip_markdown",
       "# Title\n\nSome *emphasis* and `code` ![alt text](img.png) [link](http://x.example)",
       "Title\nSome emphasis and code link"},
      {"strip_markdown", "> quoted\n\n- a\n- b\n\n---\n\n<div>raw</div>\n\n```\ncode block\n```",
       "quoted\na\nb\ncode block"},
  });
}

TEST(TextFilters, Hashes) {
  // Algorithm and encoding names are trimmed and lower-cased before the lookup, which is why the
  // message for 'Base32' quotes base32. The base64url result has no padding: 20 bytes of SHA-1
  // give 27 characters.
  check_cases({
      {"hash", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"hash('SHA512', 'BASE64')", "abc",
       "3a81oZNherrMQXNJriBBMRLm+k6JqX6iCp7u5ktV05ohkpkqJ0/BqDa6PCOj/uu9RU1EI2Q86A4qmslPpUyknw=="},
      {"hash(' sha1 ', 'base64url')", "abc", "qZk-NkcGgWq6PiVxeFDCbJzQ2J0"},
      {"hash('md5')", "abc",
       "error: hash: unsupported hash algorithm 'md5' \u2014 use sha1, sha256, sha384 or sha512"},
      {"hash('sha256', 'Base32')", "abc",
       "error: hash: unsupported encoding 'base32' \u2014 use hex, base64 or base64url"},
  });
}

TEST(TextFilters, WhiteSpaceCollapsing) {
  // A run of white space becomes one space, or one line break if it contains any, so " \n\n "
  // turns into a single break. No-break spaces count as white space, and both ends are trimmed.
  EXPECT_EQ(collapse_whitespace("  a \t b\u00a0\u00a0c \n\n d  "), "a b c\nd");
  EXPECT_EQ(collapse_whitespace(""), "");
}

}  // namespace
}  // namespace corvane::template_sources
