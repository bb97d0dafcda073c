/*
 * Runs the regex and CSS extraction kinds on small JSON documents and compares what they store as
 * compact JSON text, so member order and value kinds count as well. The regex rows change freshly
 * parsed data in place. The CSS rows start from one settings helper, adjust it with small lambdas,
 * and look up the shared HTML page under one member while the answer lands under another. Further
 * tests pin the error texts and what happens when the data itself is the markup.
 */
#include <gtest/gtest.h>

#include <string>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "config/types/extract_with_css.hpp"
#include "config/types/extract_with_regex.hpp"
#include "core/json_write.hpp"
#include "transform_formats/kinds.hpp"

namespace {

namespace tf = corvane::transform_formats;
namespace json = boost::json;

std::string text(const json::value& v) { return corvane::json::to_text(v); }

// Keys pair with capture groups by position, and a key without a matched group gets null: "(a)"
// with keys x and y stores "a" and null, and "(a)?(b)" on "b" stores null and "b". Values that are
// not strings are matched as their JSON text, so 42 yields "4" and "2". A string root cannot take
// members and stays as it was, yet the call succeeds.
TEST(ExtractWithRegex, StoresCaptureGroupsUnderTheirKeys) {
  struct Case {
    std::string data;
    std::string value;
    std::string expr;
    std::vector<std::string> keys;
    std::string result;
  };
  const Case cases[] = {
      {R"({"phone":"555-123-4567"})", "phone", R"((\d{3})-(\d{3})-(\d{4}))",
       {"area", "prefix", "number"},
       R"({"phone":"555-123-4567","area":"555","prefix":"123","number":"4567"})"},
      {R"({"s":"ab"})", "s", "(a)", {"x", "y"}, R"({"s":"ab","x":"a","y":null})"},
      {R"({"s":"b"})", "s", "(a)?(b)", {"x", "y"}, R"({"s":"b","x":null,"y":"b"})"},
      {R"({"n":42})", "n", R"((\d)(?P<last>\d))", {"a", "b"}, R"({"n":42,"a":"4","b":"2"})"},
      {R"({"o":{"k":1}})", "o", R"("k":(\d))", {"n"}, R"({"o":{"k":1},"n":"1"})"},
      {R"("in a string")", "", "(str)", {"x"}, R"("in a string")"},
  };
  for (const auto& c : cases) {
    json::value data = json::parse(c.data);
    corvane::config::ExtractWithRegex t{c.value, c.expr, c.keys};
    auto r = tf::apply_extract_with_regex(t, data);
    // GoogleTest evaluates the streamed part only when the assertion fails, so error() is not read
    // from a successful result.
    ASSERT_TRUE(r) << c.expr << ": " << r.error();
    EXPECT_EQ(text(data), c.result) << c.expr;
  }
}

TEST(ExtractWithRegex, Failures) {
  json::value data = json::parse(R"({"s":"abc"})");
  EXPECT_EQ(tf::apply_extract_with_regex({"missing", "a", {}}, data).error(),
            "No data found: missing");
  EXPECT_EQ(tf::apply_extract_with_regex({"s", "z", {}}, data).error(),
            "No matches found for the given regex pattern");
  // 23 is the length of the fixed prefix; the detail after it is left out of the comparison.
  EXPECT_EQ(tf::apply_extract_with_regex({"s", "(", {}}, data).error().substr(0, 23),
            "Invalid regex pattern: ");
}

// The details of this page carry the expected results: the script inside #main must not show up in
// its text, the tab and double blanks in the span must collapse, and the middle list item has the
// class that the sibling selectors start from.
const char* kPage = R"(<html><head><title>T</title><style>p{}</style></head><body>
<div id="main" class="box wide"><p>Hello</p><p>World</p><script>var x;</script></div>
<ul><li>one</li><li class="x">two</li><li>three</li></ul>
<a href="/a">A</a><a>B</a><a href="/c" data-k="v-1">C</a>
<span>  a	b  </span><p>line<br>break &amp; <b>bold</b></p>
</body></html>)";

corvane::config::ExtractWithCss css(std::string selector) {
  corvane::config::ExtractWithCss t;
  t.value = "page";
  t.selector = std::move(selector);
  t.key = "out";
  return t;
}

// Without the all flag the first match is the answer, or null if there is none; with it the answer
// is an array, empty if nothing matches. A matched element lacking the attribute keeps its place
// as null, and a selector list gives its matches in document order, whichever alternative found
// them.
TEST(ExtractWithCss, SelectsTextAttributesAndMarkup) {
  // Settings are taken and returned by value, so the helpers nest, as in all(attr(css("a"),
  // "href")), without changing a shared object.
  auto all = [](corvane::config::ExtractWithCss t) {
    t.all = true;
    return t;
  };
  auto attr = [](corvane::config::ExtractWithCss t, std::string a) {
    t.attribute = std::move(a);
    return t;
  };
  auto inner = [](corvane::config::ExtractWithCss t) {
    t.html = true;
    return t;
  };
  struct Case {
    corvane::config::ExtractWithCss settings;
    std::string result;
  };
  const Case cases[] = {
      {css("#main"), R"("Hello\nWorld")"},
      {css("div.box.wide > p:nth-child(2)"), R"("World")"},
      {all(css("li")), R"(["one","two","three"])"},
      {all(css("li:nth-child(odd)")), R"(["one","three"])"},
      {css("li.x + li"), R"("three")"},
      {all(css("li.x ~ li, ul > li:first-child")), R"(["one","three"])"},
      {all(css("li:not(.x)")), R"(["one","three"])"},
      {all(attr(css("a"), "href")), R"(["/a",null,"/c"])"},
      {css("a[data-k|=v]"), R"("C")"},
      {css("a[href$='c' i]"), R"("C")"},
      {css("span"), R"("a b")"},
      {css("body > p"), R"("line\nbreak & bold")"},
      {inner(css("body > p")), R"("line<br>break &amp; <b>bold</b>")"},
      {css("table"), "null"},
      {all(css("table")), "[]"},
      {css("ul li:last-of-type"), R"("three")"},
  };
  for (const auto& c : cases) {
    // Each row gets new data, so a result left under "out" by an earlier row cannot pass for this
    // one's.
    json::value data = {{"page", kPage}};
    auto r = tf::apply_extract_with_css(c.settings, data);
    ASSERT_TRUE(r) << c.settings.selector << ": " << r.error();
    EXPECT_EQ(text(data.at("out")), c.result) << c.settings.selector;
  }
}

TEST(ExtractWithCss, TheWholeDataAndItsReplacement) {
  json::value data = "<p>only</p>";
  auto t = css("p");
  // A blank value selects the whole data as input. As that is a string and not an object, the
  // result replaces it instead of going under "out".
  t.value = "  ";
  ASSERT_TRUE(tf::apply_extract_with_css(t, data));
  EXPECT_EQ(data, json::value("only"));
  json::value none = "<p>x</p>";
  auto miss = css("div");
  miss.value = "";
  ASSERT_TRUE(tf::apply_extract_with_css(miss, none));
  EXPECT_TRUE(none.is_null());
}

TEST(ExtractWithCss, Failures) {
  json::value data = {{"page", kPage}};
  // The selector is broken too, so this also fixes the order of the checks: the conflict is
  // reported first.
  auto both = css("(((");
  both.attribute = "href";
  both.html = true;
  EXPECT_EQ(tf::apply_extract_with_css(both, data).error(),
            "attribute and html cannot both be set — pick one");
  for (const char* bad : {"(((", "p:hover", "a[", "li:nth-child(x)", "p >", ""}) {
    auto r = tf::apply_extract_with_css(css(bad), data);
    ASSERT_FALSE(r) << bad;
    // 23 counts the 22 characters before the selector plus the closing quote; for "a[" the first
    // 25 characters are compared.
    EXPECT_EQ(r.error().substr(0, 23 + std::string(bad).size()),
              "invalid CSS selector '" + std::string(bad) + "'")
        << r.error();
  }
  // The assignment empties data before the call and passes it on, so the "page" member is gone.
  EXPECT_EQ(tf::apply_extract_with_css(css("p"), data = json::object()).error(),
            "No data found: page");
}

}  // namespace
