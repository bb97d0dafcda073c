// Paths into transform data: which texts are queries, how simple paths split and resolve, the
// RFC 9535 queries with their normalized paths, and the pointer helpers.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "core/json_write.hpp"
#include "transforms/jsonpath.hpp"
#include "transforms/paths.hpp"

namespace corvane::transforms {
namespace {

boost::json::value doc(std::string_view text) { return boost::json::parse(text); }

// The locations as one text ("/a,/b"), or "error: ..." when the path does not resolve.
std::string locations_of(std::string_view path, std::string_view data) {
  // The parsed document is a temporary that is gone after this statement, so what is kept from it
  // must not point into it.
  auto locs = resolve_locations(path, doc(data));
  if (!locs) return "error: " + locs.error();
  std::string out;
  // The brackets tell the root, whose pointer is empty and prints as <>, from no location at all,
  // which prints as an empty text.
  for (const auto& l : *locs) out += (out.empty() ? "" : ",") + std::string("<") + l + ">";
  return out;
}

TEST(Paths, QueryFormNeedsDollarAndASpecialCharacter) {
  EXPECT_FALSE(is_jsonpath_form("$.a.b"));
  EXPECT_FALSE(is_jsonpath_form("$[0]"));
  // Without the leading dollar even a wildcard doesn't make a query.
  EXPECT_FALSE(is_jsonpath_form("a[*]"));
  EXPECT_TRUE(is_jsonpath_form("$.a[*]"));
  EXPECT_TRUE(is_jsonpath_form("$..id"));
  EXPECT_TRUE(is_jsonpath_form("$[?@.x]"));
}

TEST(Paths, SimplePathSegments) {
  using V = std::vector<std::string>;
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(split_simple_path("$.a.b[0]"), (V{"a", "b", "0"}));
  EXPECT_EQ(split_simple_path(".a.b.[0]"), (V{"a", "b", "0"}));
  EXPECT_EQ(split_simple_path("a['x.y']"), (V{"a", "x.y"}));
  EXPECT_EQ(split_simple_path("[0]name"), (V{"0", "name"}));
  EXPECT_EQ(split_simple_path("a..b"), (V{"a", "b"}));
  // A bracket that is never closed still yields one empty segment, whereas "$" alone yields none.
  EXPECT_EQ(split_simple_path("$["), (V{""}));
  EXPECT_TRUE(split_simple_path("").empty());
  EXPECT_TRUE(split_simple_path("$").empty());
}

TEST(Paths, ResolveLocations) {
  struct Case {
    const char* path;
    const char* data;
    const char* want;
  };
  // A missing member or an index past the end gives no location and no error; an error comes from
  // a text in query form that doesn't parse. Indexes written +1 or 01 resolve, but the location
  // keeps them as written, which matters for the pointer lookup below. A slash inside a name
  // becomes ~1, so "a/b" is one step and not two.
  const Case cases[] = {
      {"$", R"({"a":1})", "<>"},
      {"", R"({"a":1})", "<>"},
      {"$.missing", "{}", ""},
      {"$.items[1]", R"({"items":[10,20]})", "</items/1>"},
      {"$.items[+1]", R"({"items":[10,20]})", "</items/+1>"},
      {"$.items[01]", R"({"items":[10,20]})", "</items/01>"},
      {"$.items[2]", R"({"items":[10,20]})", ""},
      {"$.items[*]", R"({"items":[10,20]})", "</items/0>,</items/1>"},
      {"a/b", R"({"a/b":1})", "</a~1b>"},
      {"$[", "[1]", ""},
      {"$..x", R"({"x":1,"a":{"x":2},"b":[{"x":3}]})", "</x>,</a/x>,</b/0/x>"},
      {"$[?(", "[]", "error: Error parsing JSON path: expected an expression but the query "
                     "ended at position 4"},
  };
  for (const auto& c : cases) EXPECT_EQ(locations_of(c.path, c.data), c.want) << c.path;
}

TEST(Paths, PointerLookupAfterResolution) {
  auto data = doc(R"({"items":[10,20],"a/b":1,"t~":2})");
  // Pointer lookup is stricter than path resolution: resolve_locations yields /items/+1 and
  // /items/01 for this data, yet neither finds an element here. Code that resolves first and looks
  // up afterwards must therefore handle null.
  EXPECT_EQ(find_pointer(data, "/items/+1"), nullptr);
  EXPECT_EQ(find_pointer(data, "/items/01"), nullptr);
  EXPECT_EQ(*find_pointer(data, "/items/1"), boost::json::value(20));
  EXPECT_EQ(*find_pointer(data, "/a~1b"), boost::json::value(1));
  EXPECT_EQ(*find_pointer(data, "/t~0"), boost::json::value(2));
  // A pointer that isn't empty has to begin with a slash.
  EXPECT_EQ(find_pointer(data, "items"), nullptr);
  // The empty pointer gives the address of the root itself, so results point into the data, not at
  // copies, and hold no longer than it does.
  EXPECT_EQ(find_pointer(data, ""), &data);
}

TEST(Paths, ValueAtSimplePathReadsTheTextAsWritten) {
  // The member named "$" shows how the dollar is treated, and the member with an empty name does
  // the same for a trailing dot.
  auto data = doc(R"({"user":{"id":7},"a":1,"$":{"x":2},"e":{"":3},"arr":[4,5]})");
  auto text = [&](std::string_view p) {
    auto v = value_at_simple_path(data, p);
    return v ? json::to_text(*v) : std::string("none");
  };
  EXPECT_EQ(text(".user.id"), "7");
  EXPECT_EQ(text("user.id"), "7");
  // The dollar is looked up as an ordinary name here. The object under "$" has just x, so
  // $.user.id finds nothing while $.x finds 2.
  EXPECT_EQ(text("$.user.id"), "none");
  EXPECT_EQ(text("$.x"), "2");
  // Double quotes don't quote a name in brackets in this form, while single quotes do.
  EXPECT_EQ(text("[\"a\"]"), "none");
  EXPECT_EQ(text("['a']"), "1");
  // The trailing dot adds an empty segment, which selects the member with the empty name.
  EXPECT_EQ(text("e."), "3");
  EXPECT_EQ(text("arr[1]"), "5");
  EXPECT_EQ(text("arr[+1]"), "5");
  EXPECT_EQ(text("arr[2]"), "none");
  EXPECT_EQ(text(""), json::to_text(data));
}

TEST(Paths, SplitPointer) {
  auto s = split_pointer("/a/b/c");
  // Stops the test on an empty result, because the next lines dereference it.
  ASSERT_TRUE(s);
  EXPECT_EQ(s->parent, "/a/b");
  EXPECT_EQ(s->last, "c");
  // A pointer with a single step has no split, and neither has the root, so callers must deal with
  // top-level members separately.
  EXPECT_FALSE(split_pointer("/a"));
  EXPECT_FALSE(split_pointer(""));
}

// RFC 9535 queries: the normalized paths of the result, in order.
TEST(JsonPathQueries, SelectorsSegmentsAndFilters) {
  // Two books lack an isbn, one price is the integer 8, and some names hold blanks, dots, quotes,
  // slashes and tildes, so that filters and escaping each have something to tell apart.
  const char* data = R"({
    "store": {"book": [
      {"category": "reference", "author": "A", "title": "T1", "price": 8.95},
      {"category": "fiction", "author": "B", "title": "T2", "price": 12.99},
      {"category": "fiction", "author": "C", "title": "T3", "isbn": "x", "price": 8},
      {"category": "fiction", "author": "D", "title": "T4", "isbn": "y", "price": 22.99}],
      "bicycle": {"color": "red", "price": 399}},
    "o": {"j j": {"k.k": 3}, "'": 1, "a/b~": 2},
    "arr": [0, 1, 2, 3, 4, 5]})";
  struct Case {
    const char* query;
    const char* want;
  };
  // Slices over the six elements of arr show the bounds: [5:1:-2] takes 5 and 3 and stops before
  // 1, [::-2] goes on to 1, [-2:] starts at 6 - 2 = 4, and step 0 selects nothing. In filters the
  // integer 8 equals 8.0, and a price below 10 picks 8.95 and 8. The count of 5 fits the two books
  // with an isbn, since the others have four members. Comparing with the bicycle's 399 leaves no
  // book.
  const Case cases[] = {
      {"$.store.book[*].author",
       "</store/book/0/author>,</store/book/1/author>,</store/book/2/author>,"
       "</store/book/3/author>"},
      {"$..author", "</store/book/0/author>,</store/book/1/author>,</store/book/2/author>,"
                    "</store/book/3/author>"},
      {"$.store.*", "</store/book>,</store/bicycle>"},
      {"$.store..price",
       "</store/book/0/price>,</store/book/1/price>,</store/book/2/price>,"
       "</store/book/3/price>,</store/bicycle/price>"},
      {"$..book[2]", "</store/book/2>"},
      {"$..book[-1]", "</store/book/3>"},
      {"$..book[0,1]", "</store/book/0>,</store/book/1>"},
      {"$..book[:2]", "</store/book/0>,</store/book/1>"},
      {"$..book[?@.isbn]", "</store/book/2>,</store/book/3>"},
      {"$..book[?!@.isbn].title", "</store/book/0/title>,</store/book/1/title>"},
      {"$..book[?@.price<10]", "</store/book/0>,</store/book/2>"},
      {"$..book[?@.price == 8.0]", "</store/book/2>"},
      {"$..book[?@.author == 'B' || @.price > 20]", "</store/book/1>,</store/book/3>"},
      {"$..book[?(@.category == 'fiction' && !(@.price > 10))]", "</store/book/2>"},
      {"$..book[?length(@.title) == 2 && count(@.*) == 5]", "</store/book/2>,</store/book/3>"},
      {"$..book[?match(@.author, '[AB]')]", "</store/book/0>,</store/book/1>"},
      {"$..book[?search(@.category, 'fic')].author",
       "</store/book/1/author>,</store/book/2/author>,</store/book/3/author>"},
      {"$..book[?value(@..isbn) == 'y']", "</store/book/3>"},
      {"$..book[?@.price > $.store.bicycle.price]", ""},
      {"$.o['j j']['k.k']", "</o/j j/k.k>"},
      {"$.o[\"'\"]", "</o/'>"},
      {"$.o['a/b~']", "</o/a~1b~0>"},
      {"$.arr[1:5:2]", "</arr/1>,</arr/3>"},
      {"$.arr[::-2]", "</arr/5>,</arr/3>,</arr/1>"},
      {"$.arr[5:1:-2]", "</arr/5>,</arr/3>"},
      {"$.arr[::0]", ""},
      {"$.arr[-2:]", "</arr/4>,</arr/5>"},
      {"$.arr[?@ > 3]", "</arr/4>,</arr/5>"},
      {"$.store[?@.color == 'red']", "</store/bicycle>"},
  };
  // The document is parsed once and stays alive across the loop, since the nodes refer to values
  // inside it.
  auto root = doc(data);
  for (const auto& c : cases) {
    auto q = jsonpath::parse(c.query);
    // Has to stop the test, because the query is dereferenced below.
    ASSERT_TRUE(q.has_value()) << c.query << ": " << q.error();
    std::string got;
    for (const auto& n : jsonpath::evaluate(*q, root))
      got += (got.empty() ? "" : ",") + std::string("<") + n.pointer + ">";
    // Order counts: members come in document order and elements by index, except where a negative
    // step reverses them.
    EXPECT_EQ(got, c.want) << c.query;
  }
}

TEST(JsonPathQueries, MalformedAndIllTypedQueriesFail) {
  // Some of these are well formed but ill typed: a comparison needs a query that yields at most
  // one node, which @.* doesn't; length gives a value and can't stand alone as a test; match gives
  // a truth and can't be compared. The long index is 2^53, one above the largest integer allowed.
  // A blank after the query and leading zeros are refused too.
  const char* bad[] = {
      "$.",          "$[",         "$['a'",           "$[01]",          "$[-0]",
      "$.a ",        "a",          "$[?@.a == @.*]",  "$[?length(@.*) == 1]",
      "$[?count(1) == 1]",         "$[?length(@.a)]", "$[?match(@.a, 'x') == true]",
      "$[?foo(@.a)]",              "$[9007199254740992]", "$['\\q']",  "$[?@.a === 1]",
      "$[?1 == 1 ||]",
  };
  for (const char* q : bad) EXPECT_FALSE(jsonpath::parse(q).has_value()) << q;
}

TEST(JsonPathQueries, ComparisonsFollowTheStandard) {
  auto root = doc(R"([{"a": 1}, {"a": 1.0}, {"a": "1"}, {"b": null}, {"a": [1]}, {}])");
  auto count = [&](std::string_view query) {
    auto q = jsonpath::parse(query);
    // Not fatal, because the lambda returns a value; a query that fails to parse counts as 0.
    EXPECT_TRUE(q.has_value()) << query;
    return q ? jsonpath::evaluate(*q, root).size() : 0;
  };
  EXPECT_EQ(count("$[?@.a == 1]"), 2u);           // 1 and 1.0 are equal numbers
  EXPECT_EQ(count("$[?@.a == @.missing]"), 2u);   // only where a is missing too
  EXPECT_EQ(count("$[?@.x == @.y]"), 6u);         // nothing equals nothing
  // A missing member is not null, so just the element that spells out b: null matches.
  EXPECT_EQ(count("$[?@.b == null]"), 1u);
  // The text "1" and the array [1] have no order against a number, so 1 and 1.0 are the matches.
  EXPECT_EQ(count("$[?@.a <= 1]"), 2u);
  EXPECT_EQ(count("$[?@.a < '2']"), 1u);
}

}  // namespace
}  // namespace corvane::transforms
