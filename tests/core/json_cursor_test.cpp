/*
 * Pulls JSON texts through a JsonCursor step by step and checks the tokens, the errors and their
 * places. The calls follow the text: next_value opens a container, next_element or next_key with
 * read_colon leads to each item, end_array or end_object closes it, and finish checks the end.
 * Several tests stop partway on purpose, because closing early gives other errors than reading on
 * would.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json_cursor.hpp"

namespace {

using corvane::json::JsonCursor;
using corvane::json::JsonKind;
using corvane::json::JsonReadError;
using corvane::json::JsonResult;
using Type = corvane::json::JsonToken::Type;

// What a record reader of two positional fields does: open the array, read two elements, close it.
JsonResult<std::vector<std::uint64_t>> read_pair(JsonCursor& cur) {
  auto open = cur.next_value();
  if (!open) return std::unexpected(open.error());
  EXPECT_EQ(open->type, Type::ArrayBegin);
  std::vector<std::uint64_t> out;
  for (int i = 0; i < 2; ++i) {
    auto more = cur.next_element();
    if (!more) return std::unexpected(more.error());
    // A shorter list is no error here: for [1] the second next_element answers that nothing is
    // left, and end_array still succeeds after that.
    if (!*more) break;
    auto v = cur.next_value();
    if (!v) return std::unexpected(v.error());
    // The token's type is not looked at, so this suits only texts whose elements are non-negative
    // whole numbers, as in the cases below.
    out.push_back(v->uint64);
  }
  if (auto r = cur.end_array(); !r) return std::unexpected(r.error());
  if (auto r = cur.finish(); !r) return std::unexpected(r.error());
  return out;
}

TEST(JsonCursor, ClosingAnArrayEarly) {
  struct Case {
    const char* text;
    std::optional<JsonReadError> error;
  };
  // What follows the second element picks the error. In [1,2,3] the closing step looks past the
  // comma and reports the 3 at column 6; in [1,2,] it finds the bracket there and reports a
  // trailing comma. When the text ends after the comma, the comma's own column 5 is given.
  const Case cases[] = {
      {"[1,2]", std::nullopt},
      {"[1]", std::nullopt},
      {"[1,2,3]", JsonReadError{"trailing characters", 1, 6}},
      {"[1,2,\n  3]", JsonReadError{"trailing characters", 2, 3}},
      {"[1,2 3]", JsonReadError{"trailing characters", 1, 6}},
      {"[1,2,]", JsonReadError{"trailing comma", 1, 6}},
      {"[1,2, ]", JsonReadError{"trailing comma", 1, 7}},
      {"[1,2", JsonReadError{"EOF while parsing a list", 1, 4}},
      {"[1,2,", JsonReadError{"trailing characters", 1, 5}},
  };
  for (const auto& c : cases) {
    JsonCursor cur(c.text);
    auto r = read_pair(cur);
    if (c.error) {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), *c.error) << c.text << ": " << r.error().text();
    } else {
      // The streamed part runs only when the check fails, so error() is not called on a good
      // result.
      EXPECT_TRUE(r) << c.text << ": " << r.error().text();
    }
  }
}

TEST(JsonCursor, ClosingAnObjectEarly) {
  struct Case {
    const char* text;
    std::optional<JsonReadError> error;
  };
  // Unlike in an array, the comma itself is reported, at column 7, even though a whole member
  // follows it. Without a comma the next key's quote at column 8 counts as trailing characters.
  const Case cases[] = {
      {R"({"a":1})", std::nullopt},
      {R"({"a":1,"b":2})", JsonReadError{"trailing comma", 1, 7}},
      {R"({"a":1 "b"})", JsonReadError{"trailing characters", 1, 8}},
      {R"({"a":1)", JsonReadError{"EOF while parsing an object", 1, 6}},
  };
  for (const auto& c : cases) {
    JsonCursor cur(c.text);
    ASSERT_EQ(cur.next_value()->type, Type::ObjectBegin);
    ASSERT_EQ(cur.next_key().value(), "a");
    ASSERT_TRUE(cur.read_colon());
    ASSERT_EQ(cur.next_value()->uint64, 1u);
    auto r = cur.end_object();
    if (c.error) {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), *c.error) << c.text << ": " << r.error().text();
    } else {
      EXPECT_TRUE(r) << c.text;
    }
  }
}

TEST(JsonCursor, KeyIsJudgedBeforeTheColon) {
  // The colon is left out so that a successful next_key proves it does not look for one.
  JsonCursor cur(R"({"bogus" 1})");
  ASSERT_TRUE(cur.next_value());
  auto key = cur.next_key();
  // The result has two layers, a failure and then an empty optional for no more keys, so both are
  // checked before the key is read.
  ASSERT_TRUE(key && *key);
  EXPECT_EQ(**key, "bogus");
  // A reader rejecting the key reports it just after the key; the cursor itself only fails later.
  EXPECT_EQ(cur.error("unknown field `bogus`").text(), "unknown field `bogus` at line 1 column 8");
  auto colon = cur.read_colon();
  ASSERT_FALSE(colon);
  // The key's closing quote is column 8 and the space column 9, so the 1 found instead of a colon
  // is at column 10.
  EXPECT_EQ(colon.error(), (JsonReadError{"expected `:`", 1, 10}));
}

TEST(JsonCursor, SkipValue) {
  JsonCursor cur(R"({"skip":[1,{"x":[true,"s\n",{}]},-2.5e3],"k":"v"} )");
  ASSERT_TRUE(cur.next_value());
  ASSERT_EQ(cur.next_key().value(), "skip");
  ASSERT_TRUE(cur.read_colon());
  ASSERT_TRUE(cur.skip_value());
  // Of 128 levels only the outer object still holds one; the containers inside the skipped value
  // gave theirs back.
  EXPECT_EQ(cur.depth_remaining(), 127u);
  ASSERT_EQ(cur.next_key().value(), "k");
  ASSERT_TRUE(cur.read_colon());
  EXPECT_EQ(cur.next_value()->string, "v");
  EXPECT_EQ(cur.next_key().value(), std::nullopt);
  EXPECT_TRUE(cur.end_object());
  EXPECT_TRUE(cur.finish());
  EXPECT_EQ(cur.depth_remaining(), 128u);

  // A skipped value is checked like one that is read.
  struct Case {
    const char* text;
    JsonReadError error;
  };
  // The budget is 3 here, which allows two open containers, so the third bracket of the last case
  // is refused at column 3.
  const Case cases[] = {
      {"[1,]", {"trailing comma", 1, 4}},
      {R"({"a":[1 2]})", {"expected `,` or `]`", 1, 9}},
      {"[\"\xFF\"]", {"invalid unicode code point", 1, 4}},
      {"[[[1]]]", {"recursion limit exceeded", 1, 3}},
  };
  for (const auto& c : cases) {
    JsonCursor bad(c.text, 3);
    auto r = bad.skip_value();
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text << ": " << r.error().text();
  }
}

TEST(JsonCursor, PlainStringsAreViewsOfTheInput) {
  const std::string text = R"(["plain","esc\"aped"])";
  JsonCursor cur(text);
  ASSERT_TRUE(cur.next_value());
  ASSERT_TRUE(cur.next_element().value());
  auto plain = cur.next_value();
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->string, "plain");
  // Offset 2 passes the bracket and the opening quote. Equal pointers prove that nothing was
  // copied, so the input must outlive such a token.
  EXPECT_EQ(plain->string.data(), text.data() + 2);
  ASSERT_TRUE(cur.next_element().value());
  auto escaped = cur.next_value();
  ASSERT_TRUE(escaped);
  // Unescaping changes the bytes, so this text cannot be a view of the input and only its content
  // is compared.
  EXPECT_EQ(escaped->string, "esc\"aped");
}

TEST(JsonCursor, PeekKindDoesNotConsume) {
  struct Case {
    const char* text;
    JsonKind kind;
    Type type;
  };
  // The kind is coarser than the token type: -1, 7 and 7.5 all peek as Number, and next_value then
  // tells them apart.
  const Case cases[] = {
      {" null", JsonKind::Null, Type::Null},     {"\ttrue", JsonKind::Bool, Type::Bool},
      {"false", JsonKind::Bool, Type::Bool},     {"-1", JsonKind::Number, Type::Int64},
      {"7", JsonKind::Number, Type::UInt64},     {"7.5", JsonKind::Number, Type::Double},
      {"\"s\"", JsonKind::String, Type::String}, {"[]", JsonKind::Array, Type::ArrayBegin},
      {"{}", JsonKind::Object, Type::ObjectBegin},
  };
  for (const auto& c : cases) {
    JsonCursor cur(c.text);
    EXPECT_EQ(cur.peek_kind().value(), c.kind) << c.text;
    EXPECT_EQ(cur.next_value()->type, c.type) << c.text;
  }
  JsonCursor empty("  ");
  // At the end of input the column is that of the last byte read; for the stray bracket below it
  // is the bracket's own.
  EXPECT_EQ(empty.peek_kind().error(), (JsonReadError{"EOF while parsing a value", 1, 2}));
  JsonCursor junk(" ]");
  EXPECT_EQ(junk.peek_kind().error(), (JsonReadError{"expected value", 1, 2}));
}

}  // namespace
