/*
 * Reads request data and earlier action results by name, and checks both the value found and the
 * way a miss is reported. The fixture fills one input and one list of results; most tests go
 * through `get`, which passes both to extract_request_value. Others call that function directly to
 * restrict sub-paths or to pass null pointers. The last test goes one level lower, to
 * lookup_action_result, where a miss carries a message in place of an empty optional.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "templates/request_values.hpp"

namespace {

using namespace corvane::templates;
using boost::json::parse;

ActionResultEntry entry(const char* name, const char* json, bool completed = true) {
  return {std::make_shared<const std::string>(name),
          std::make_shared<const boost::json::value>(parse(json)), completed};
}

// GoogleTest builds a new fixture for each test, so a test may overwrite `input` or `results`
// without affecting the others.
struct RequestValues : ::testing::Test {
  InputData input;
  ActionResults results;
  void SetUp() override {
    input.body = parse(R"({"customer":{"id":7},"items":[1,2,3]})");
    input.headers = parse(R"({"X-Id":"abc"})");
    input.method = "POST";
    input.raw_body = R"({"customer":{"id":7}})";
    input.test = parse(R"({"x":1})");
    input.ip = ClientIp{"1.2.3.4", "1.2.3.4:5", {"9.9.9.9"}, std::nullopt, "DE", std::nullopt};
    // Each entry covers a lookup rule: of two entries named FetchUser the first is read, Pending
    // is unfinished with a null value and so unavailable, Partial is unfinished but its value can
    // be read, and Body must not be confused with the request's `body`.
    results = {entry("FetchUser", R"({"email":"u@x","roles":["admin"]})"),
               entry("FetchUser", R"({"email":"second"})"), entry("Pending", "null", false),
               entry("Partial", "{\"n\":1}", false), entry("Body", "\"cap\"")};
  }
  std::optional<boost::json::value> get(std::string_view body) {
    return extract_request_value(body, &input, &results);
  }
};

// Nothing and JSON null are different answers. An unknown name such as `NoSuch`, or `params`,
// which the fixture leaves unset, gives nothing; a missing path or a broken filter on a body that
// exists gives null.
TEST_F(RequestValues, Names) {
  struct Case { const char* body; const char* value; };  // nullptr: nothing
  const Case cases[] = {
      {"body::customer.id", "7"},
      {"body::customer.missing", "null"},
      {"request::method", "\"POST\""},
      {"method", nullptr},
      {"headers::X-Id", "\"abc\""},
      {"headers::x-id", "null"},
      {"raw_body", "\"{\\\"customer\\\":{\\\"id\\\":7}}\""},
      {"ip::client", "\"1.2.3.4\""},
      {"test", nullptr},
      {"test::x", "1"},
      {"params", nullptr},
      {"params::x", nullptr},
      {"FetchUser::email", "\"u@x\""},
      {"FetchUser::roles[0]", "\"admin\""},
      {"Pending", nullptr},
      {"Partial::n", "1"},
      {"Body", "\"cap\""},
      {"NoSuch", nullptr},
      {"body::jq::.items | length", "3"},
      {"body::jq::.items |", "null"},
      {"FetchUser::jq::.email", "\"u@x\""},
      {"FetchUser::jq::.roles[]", "\"admin\""},
  };
  for (const auto& c : cases) {
    auto v = get(c.body);
    if (!c.value) {
      EXPECT_FALSE(v) << c.body;
    } else {
      // Stops the test here on an empty result, because the next line dereferences it.
      ASSERT_TRUE(v) << c.body;
      EXPECT_EQ(*v, parse(c.value)) << c.body;
    }
  }
}

// Read for a reference that run data took part in spelling, every sub-path is a path: a jq filter
// there never runs, while paths read as before.
TEST_F(RequestValues, PathsOnly) {
  struct Case { const char* body; const char* value; };  // nullptr: nothing
  const Case cases[] = {
      {"body::jq::.items | length", "null"},
      {"FetchUser::jq::.email", "null"},
      {"request::jq::.method", "null"},
      {"ip::jq::.client", "null"},
      {"test::jq::.x", "null"},
      {"body::customer.id", "7"},
      {"FetchUser::roles[0]", "\"admin\""},
      {"NoSuch::jq::.x", nullptr},
  };
  for (const auto& c : cases) {
    // `body::jq::.items | length` gives 3 in the Names test; here the same text is looked up as a
    // path, matches no member and gives null. An unknown source still gives nothing.
    auto v = extract_request_value(c.body, &input, &results, SubPaths::PathsOnly);
    if (!c.value) {
      EXPECT_FALSE(v) << c.body;
    } else {
      ASSERT_TRUE(v) << c.body;
      EXPECT_EQ(*v, parse(c.value)) << c.body;
    }
  }
  // A member named like a filter is a member like any other.
  input.body = parse(R"({"jq::":{"x":1}})");
  // The quoted bracket form keeps `jq::` together as one member name, and `.x` then reads the 1
  // inside it.
  EXPECT_EQ(*extract_request_value("body::['jq::'].x", &input, &results, SubPaths::PathsOnly),
            parse("1"));
}

TEST_F(RequestValues, WholeObjects) {
  EXPECT_EQ(*get("body"), *input.body);
  EXPECT_EQ(*get("body::"), *input.body);
  const auto request = *get("request");
  ASSERT_TRUE(request.is_object());
  EXPECT_EQ(request.as_object().begin()->key(), "method");
  EXPECT_FALSE(request.as_object().contains("raw_body"));
  EXPECT_FALSE(request.as_object().contains("test"));
  // The two addresses left as nullopt in the fixture appear as explicit nulls, so the object's
  // members do not depend on what is known.
  EXPECT_EQ(*get("ip"), parse(R"({"client":"1.2.3.4","socket":"1.2.3.4:5",
      "forwarded_chain":["9.9.9.9"],"real_ip":null,"country":"DE","asn":null})"));
  EXPECT_EQ(*get("FetchUser"), parse(R"({"email":"u@x","roles":["admin"]})"));
  EXPECT_FALSE(extract_request_value("body", nullptr, &results));
  EXPECT_FALSE(extract_request_value("FetchUser", &input, nullptr));
}

// Names are matched by exact case, so `fetchuser` is not found. Each kind of miss has its own
// text, compared in full, so rewording a message means changing it here too.
TEST_F(RequestValues, LookupActionResultMessages) {
  EXPECT_EQ(lookup_action_result(nullptr, "X", "").error(), "no action results");
  EXPECT_EQ(lookup_action_result(&results, "fetchuser", "").error(), "unable to find action");
  EXPECT_EQ(lookup_action_result(&results, "Pending", "").error(),
            "action 'Pending' has not completed \u2014 it runs concurrently with this one, so its "
            "output is not available yet. Declare the ordering with `depends_on: [Pending]` (or "
            "run_when_succeeded)");
  EXPECT_EQ(*lookup_action_result(&results, "Partial", ""), parse("{\"n\":1}"));
  EXPECT_EQ(*lookup_action_result(&results, "FetchUser", "email"), parse("\"u@x\""));
  EXPECT_EQ(lookup_action_result(&results, "FetchUser", "missing").error(),
            "unable to find value for missing in 'FetchUser'");
  EXPECT_EQ(*lookup_action_result(&results, "FetchUser", "jq::.roles | length"), parse("1"));
  // An empty filter returns the whole value, here that of the first FetchUser entry.
  EXPECT_EQ(*lookup_action_result(&results, "FetchUser", "jq::"), *results[0].value);
  EXPECT_TRUE(lookup_action_result(&results, "FetchUser", "jq::.roles |")
                  .error()
                  .starts_with("jq error: unable to parse "));
}

}  // namespace
