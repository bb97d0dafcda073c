/*
 * Checks the path a failed read reports for records nested in a list and in an optional field.
 * read_tracked hands the callback a deserializer to read through, and its error carries the path
 * apart from the message.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "config/reading/json_value_deserializer.hpp"
#include "config/reading/path_tracking.hpp"
#include "config/model/record.hpp"

namespace corvane::config {
namespace {

#define RULE_FIELDS(F)         \
  F(std::string, per, )        \
  F(std::uint32_t, requests, )
struct Rule {
  CORVANE_RECORD_FIELDS(RULE_FIELDS)
};
CORVANE_RECORD_INFO(Rule, RULE_FIELDS)

#define POLICY_FIELDS(F)                    \
  F(std::vector<Rule>, rules, )             \
  F(std::optional<Rule>, rate_limit, )
struct Policy {
  CORVANE_RECORD_FIELDS(POLICY_FIELDS)
};
CORVANE_RECORD_INFO(Policy, POLICY_FIELDS)

TEST(PathTracking, InnermostFailingValue) {
  struct Case { const char* json; const char* path; };
  // A wrong value or an unknown key is named itself, as in "rules[1].requests". A missing field
  // has no place in the document, so the path stops at its record, "rules[0]", and for the
  // outermost value it is ".".
  const Case cases[] = {
      {R"({"rules":[{"per":"m","requests":1},{"per":"m","requests":"x"}]})", "rules[1].requests"},
      {R"({"rules":[{"per":"m","requests":1,"limits":2}]})", "rules[0].limits"},
      {R"({"rules":[{"per":"m"}]})", "rules[0]"},
      {R"({"rules":[],"rate_limit":{"per":1,"requests":1}})", "rate_limit.per"},
      {R"({})", "."},
      {R"(7)", "."},
  };
  for (const auto& c : cases) {
    boost::json::value v = boost::json::parse(c.json);
    JsonValueDeserializer d(v);
    Policy out;
    auto st = read_tracked(d, out, [](Deserializer& td, Policy& p) { return read_value(td, p); });
    ASSERT_FALSE(st) << c.json;
    EXPECT_EQ(st.error().path, c.path) << c.json << " -> " << st.error().message;
  }
}

}  // namespace
}  // namespace corvane::config
