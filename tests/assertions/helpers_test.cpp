// The shared helpers: list rendering, equality, differences, counts, LIKE translation, the fixed
// patterns, Authorization headers, type names, date texts and size limits.

#include <gtest/gtest.h>

#include <crypt.h>

#include <boost/json.hpp>

#include "assertions/check_operators.hpp"
#include "assertions/compare_helpers.hpp"
#include "assertions/date_text.hpp"
#include "assertions/typed_compare.hpp"
#include "config/types/test.hpp"
#include "core/json_paths.hpp"
#include "core/json_write.hpp"

namespace corvane::assertions {
namespace {

namespace bj = boost::json;

// Whether a number has a fraction decides its kind here: `1` parses to an integer and `1.0` to a
// double, which the equality rows below rest on.
bj::value js(std::string_view text) { return bj::parse(text); }

TEST(Helpers, RenderingAndEquality) {
  // Of the six elements, the null and the nested array are left out of the rendering, and strings
  // get single quotes.
  const auto list = js(R"(["a", 1, true, null, [2], 2.5])").as_array();
  EXPECT_EQ(render_value_list({list.begin(), list.end()}), "'a', 1, true, 2.5");
  EXPECT_EQ(render_value_list({}), "");

  // The strict comparison tells the integer 1 from the double 1.0 but ignores the order of object
  // keys.
  EXPECT_FALSE(deep_equal(js("1"), js("1.0")));
  EXPECT_TRUE(deep_equal(js(R"({"a":1,"b":2})"), js(R"({"b":2,"a":1})")));
  // With the last argument false, two bare numbers still compare by value, while numbers inside an
  // array stay strict. With true, nested numbers and letter case are loosened as well, yet the
  // string "1" does not become the number 1.
  EXPECT_TRUE(values_equal(js("1"), js("1.0"), false));
  EXPECT_FALSE(values_equal(js("[1]"), js("[1.0]"), false));
  EXPECT_TRUE(values_equal(js("[1]"), js("[1.0]"), true));
  EXPECT_TRUE(values_equal(js(R"("ABC")"), js(R"("abc")"), true));
  EXPECT_FALSE(values_equal(js(R"("1")"), js("1"), true));
  // This is 2^64 - 1, which does not fit a signed 64-bit integer, so it covers the unsigned kind.
  EXPECT_TRUE(values_equal(js("18446744073709551615"), js("18446744073709551615"), false));
}

TEST(Helpers, CompareValuesReportsEachDifference) {
  struct Row {
    const char* expected;
    const char* actual;
    std::set<std::string> ignore;
    std::vector<std::string> diffs;  // "path expected actual"
  };
  // Arrays of unequal length give one `[length]` entry and none for the missing element. A
  // difference at the root has an empty path, hence the leading space in " 1 1.0". An ignored name
  // also applies below the root: `t` is skipped inside `a`.
  const std::vector<Row> rows = {
      {R"({"a":1,"b":2})", R"({"a":1,"c":3})", {}, {"b 2 null", "c null 3"}},
      {R"({"a":1,"b":2})", R"({"a":1,"c":3})", {"b", "c"}, {}},
      {"[1,2]", "[1]", {}, {"[length] 2 1"}},
      {R"({"x":[1]})", R"({"x":[2]})", {}, {"x[0] 1 2"}},
      {"1", "1.0", {}, {" 1 1.0"}},
      {R"({"a":{"b":1}})", R"({"a":{"b":1,"t":0}})", {"t"}, {}},
  };
  for (const auto& row : rows) {
    std::vector<ValueDiff> diffs;
    compare_values(js(row.expected), js(row.actual), "", row.ignore, diffs);
    std::vector<std::string> texts;
    for (const auto& d : diffs) {
      texts.push_back(d.path + " " + json::to_text(d.expected) + " " + json::to_text(d.actual));
    }
    EXPECT_EQ(texts, row.diffs) << row.expected << " vs " << row.actual;
  }
}

TEST(Helpers, CountsLikeAndTypeNames) {
  // Characters are counted, not bytes: the é takes two bytes in UTF-8, so the text has 6 bytes and
  // a count of 5.
  EXPECT_EQ(value_count(js(R"("héllo")"))->as_uint64(), 5u);
  EXPECT_EQ(value_count(js("null"))->as_uint64(), 0u);
  EXPECT_EQ(value_count(js("true")).error(), "count(): a boolean has no count");
  EXPECT_EQ(value_count(js("3")).error(), "count(): a number has no count");
  // `%` turns into `.*` and `_` into `.`, while a literal dot is escaped so that it matches
  // itself. The anchors make the pattern cover the whole text.
  EXPECT_EQ(like_to_regex("50%_off", false), "^50.*.off$");
  EXPECT_EQ(like_to_regex("a.b", true), "(?i)^a\\.b$");
  // Names are accepted in any letter case and with spaces around them.
  for (const char* yes : {" number ", "OBJECT", "String", "array"})
    EXPECT_TRUE(is_type_name(yes)) << yes;
  for (const char* no : {"Boolean", "Null", "Any", ""}) EXPECT_FALSE(is_type_name(no)) << no;
}

TEST(Helpers, UnicodeClassesKeepTheRestOfThePattern) {
  // Nothing here may change: `\\s` is an escaped backslash followed by a plain s, `\]` does not
  // close its bracket, and text between `\Q` and `\E` is literal.
  EXPECT_EQ(unicode_classes(R"(a\.b\\s[\]x]\Q\s\E)"), R"(a\.b\\s[\]x]\Q\s\E)");
  // Inside brackets the replacement comes without brackets of its own, since the surrounding ones
  // already form the class.
  EXPECT_EQ(unicode_classes(R"([^\d])"), R"([^\p{Nd}])");
  // Outside brackets `\D` becomes a negated class; inside it stays as written. The `]` of
  // `[:alpha:]` must not be taken for the end of the outer bracket.
  EXPECT_EQ(unicode_classes(R"(\D[[:alpha:]\D])"), R"([^\p{Nd}][[:alpha:]\D])");
}

TEST(Helpers, FixedPatterns) {
  for (const char* yes : {"ftp://a/b?c", "s3://bucket", "https://x.io/p q"}) {
    // The third address holds a space and is expected not to match, so the expected value is
    // worked out per entry.
    EXPECT_EQ(matches_url_pattern(yes), std::string_view(yes) != "https://x.io/p q") << yes;
  }
  for (const char* no : {"ftp://", "//a", "1ftp://x", "ftp://a b", "http://a\n"}) {
    EXPECT_FALSE(matches_url_pattern(no)) << no;
  }
  EXPECT_TRUE(matches_email_pattern("me@mail.example.com"));
  // The bytes E2 80 83 are the em space U+2003, so whitespace outside ASCII is refused too.
  for (const char* no : {"me@localhost", "me@.example.com", "a@b@c.d", "me @x.io", "me@x.io\n",
                         "me@x\xE2\x80\x83y.io"}) {
    EXPECT_FALSE(matches_email_pattern(no)) << no;
  }
}

TEST(Helpers, AuthorizationHeaders) {
  auto bearer = parse_authorization("Bearer abc");
  ASSERT_TRUE(bearer);
  EXPECT_EQ(bearer->first, "Bearer");
  EXPECT_EQ(json::to_text(bearer->second), R"("abc")");
  // One space ends the scheme; the second stays in the credential.
  EXPECT_EQ(json::to_text(parse_authorization("bearer  abc")->second), R"(" abc")");
  EXPECT_EQ(json::to_text(parse_authorization("Digest x=1")->second), R"("x=1")");
  EXPECT_FALSE(parse_authorization("Token"));
  // "user:pa:ss" in Base64.
  auto basic = parse_authorization("Basic dXNlcjpwYTpzcw==");
  ASSERT_TRUE(basic);
  // The split is at the first colon, so a password may hold colons itself.
  EXPECT_EQ(json::to_text(basic->second), R"({"username":"user","password":"pa:ss"})");
  EXPECT_FALSE(parse_authorization("Basic dXNlcjpwYTpzcw"));  // padding missing
  EXPECT_FALSE(parse_authorization("Basic !!!!"));
  EXPECT_FALSE(parse_authorization("Basic dXNlcg=="));  // no colon
}

TEST(Helpers, DateTextsAndExpressions) {
  const std::int64_t t = 1'700'000'000'000;  // 2023-11-14T22:13:20Z
  struct Row {
    const char* text;
    std::optional<std::int64_t> millis;
  };
  // A text without a zone is read as UTC. Missing seconds cost 20'000 ms, and a bare date goes
  // back to midnight: 22:13:20 is 80'000 s. Thirteen digits are read as milliseconds and ten as
  // seconds, while nine are refused. February 30 is refused rather than rolled into March.
  const std::vector<Row> rows = {
      {"2023-11-14T22:13:20Z", t},
      {"2023-11-14T23:13:20+01:00", t},
      {"Tue, 14 Nov 2023 22:13:20 +0000", t},
      {"14 Nov 2023 17:13:20 EST", t},
      {"2023-11-14T22:13:20.5", t + 500},
      {"2023-11-14 22:13:20", t},
      {"2023-11-14T22:13", t - 20'000},
      {"2023-11-14 22:13", t - 20'000},
      {"2023/11/14 22:13:20", t},
      {"2023-11-14", t - 80'000'000},
      {"2023/11/14", t - 80'000'000},
      {"1700000000000", t},
      {" 1700000000 ", t},
      {"2023-02-30", std::nullopt},
      {"170000000", std::nullopt},
      {"yesterday", std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(parse_datetime_text(row.text), row.millis) << row.text;
  EXPECT_EQ(parse_date_expression("NOW", t), t);
  EXPECT_EQ(parse_date_expression("now-7d", t), t - 7 * 86'400'000);
  EXPECT_EQ(parse_date_expression(" now+24h ", t), t + 86'400'000);
  EXPECT_EQ(parse_date_expression("now+soon", t), std::nullopt);
}

TEST(Helpers, SizeLimits) {
  // Case matters in the unit: `KB` is 1024 bytes, but `kB` and `kb` are 1000.
  EXPECT_EQ(parse_size_limit("1 KB"), 1024u);
  EXPECT_EQ(parse_size_limit("1 kB"), 1000u);
  EXPECT_EQ(parse_size_limit("1kb"), 1000u);
  EXPECT_EQ(parse_size_limit("2 MiB"), 2u * 1024 * 1024);
  EXPECT_EQ(parse_size_limit("2048"), 2048u);
  // Text that cannot be used as a limit gives the largest 64-bit value, not an error or zero.
  EXPECT_EQ(parse_size_limit("1.5"), UINT64_MAX);
  EXPECT_EQ(parse_size_limit("10 bytes"), UINT64_MAX);
  EXPECT_EQ(parse_size_limit("1 YB"), UINT64_MAX);
}

TEST(Helpers, SimplePaths) {
  const auto data = js(R"({"user":{"id":7},"a":{"x.y":[1,2]},"":{"":3},"$":{"a":4}})");
  auto at = [&](std::string_view path) {
    auto v = json::value_at_simple_path(data, path);
    return v ? json::to_text(*v) : std::string("none");
  };
  EXPECT_EQ(at(".user.id"), "7");
  EXPECT_EQ(at("user.id"), "7");
  // Brackets with quotes reach a key that holds a dot, which the dotted form would split in two.
  EXPECT_EQ(at("a['x.y'][1]"), "2");
  EXPECT_EQ(at("a['x.y'].+0"), "1");
  // The data has a key named `$`, and it is looked up like other keys: the result is 4, not the
  // object at the root's `a`.
  EXPECT_EQ(at("$.a"), "4");
  EXPECT_EQ(at("user..id"), "none");
  EXPECT_EQ(at("[\"a\"]"), "none");
  EXPECT_EQ(at("user.missing"), "none");
}

TEST(Helpers, OrderingTexts) {
  EXPECT_EQ(ordering_target_text(js(R"("abc")")), "expected target abc");
  EXPECT_EQ(ordering_target_text(js("[1,2]")), "array length 2");
  EXPECT_EQ(ordering_error_text(js(R"("3650")"), "365", std::nullopt),
            "ordering a string needs `data_type`: add `data_type: Number` to compare \"3650\" as a "
            "value against 365, or `data_type: String` to compare its length");
  EXPECT_EQ(numeric_measure(js(R"(" 42 ")"), std::string("Number")), 42.0);
  EXPECT_EQ(numeric_measure(js("{}"), std::string("Object")), 0.0);
}

TEST(Helpers, BcryptHashesVerify) {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  ASSERT_TRUE(crypt_gensalt_rn("$2b$", 4, nullptr, 0, setting, sizeof setting));
  // The work area has to be zeroed before its first use by the crypt functions.
  crypt_data data{};
  // The result points into `data`, which the later SHA-512 call overwrites, so it is copied into a
  // string here.
  const std::string hash = crypt_rn("hunter2", setting, &data, sizeof data);
  config::Test test;
  test.bcrypt_verify = hash;
  test.verify_bcrypt = hash;
  auto good = apply_check("pw", bj::value("hunter2"), test, std::nullopt, CheckEnv{});
  EXPECT_EQ(good.passed, (std::vector<std::string>{"pw::bcrypt_verify", "pw::verify_bcrypt"}));
  auto bad = apply_check("pw", bj::value("hunter3"), test, std::nullopt, CheckEnv{});
  EXPECT_EQ(bad.failed,
            (std::vector<std::string>{"pw::bcrypt_verify: false", "pw::verify_bcrypt: false"}));
  // A target that is not a string is checked as the empty password.
  auto number = apply_check("pw", bj::value(5), test, std::nullopt, CheckEnv{});
  EXPECT_EQ(number.failed.size(), 2u);
  // Weaker crypt schemes are not taken for bcrypt.
  test.bcrypt_verify = crypt_rn("hunter2", "$6$saltsalt", &data, sizeof data);
  // Clearing the second operator leaves a single failure to compare. The password is the right
  // one, so the text shows that the hash's format was refused before a comparison.
  test.verify_bcrypt.reset();
  auto sha = apply_check("pw", bj::value("hunter2"), test, std::nullopt, CheckEnv{});
  EXPECT_EQ(sha.failed, std::vector<std::string>{"pw::bcrypt_verify: invalid bcrypt hash"});
}

}  // namespace
}  // namespace corvane::assertions
