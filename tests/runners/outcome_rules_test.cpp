// The status and exit-code rules of an action's outcome, with and without expectations, and the
// legacy switch.

#include <gtest/gtest.h>

#include "runners/outcome_rules.hpp"
#include "support.hpp"

namespace corvane::runners {
namespace {

// Empty text means that no expectation is declared, which selects the default rule of 2xx or 304.
// Other text is parsed as JSON, so a word needs its own quotes, as in R"("any")", while 404 stands
// bare.
std::optional<config::StatusExpectation> expect(std::string_view json) {
  if (json.empty()) return std::nullopt;
  return testing::read_json<config::StatusExpectation>(json);
}

// Empty text means the action has no assert block. The block never changes the verdict in the
// table below; it only decides whether the note is added to the message.
std::optional<config::Assert> asserting(std::string_view json) {
  if (json.empty()) return std::nullopt;
  return testing::read_json<config::Assert>(json);
}

// A missing message means the status is accepted. Without an expectation 299 and 304 pass while
// 300 fails. A declared expectation replaces that default entirely: with 404 declared, a 200 is
// the failure.
TEST(OutcomeRules, StatusTable) {
  struct Case {
    const char* expect;
    const char* response;
    // The legacy switch drops only the default rule. A 500 passes under it when nothing is
    // declared, but still fails against a declared 200.
    bool legacy;
    const char* assert_block;
    std::optional<std::string> message;
  };
  // Expected only where a test looks at the response's own status. "/status" and ".STATUS" both
  // count, so the leading sign and the case do not matter. "body.status" is a different field, and
  // a test that names an action gets no note either.
  const std::string note =
      " — this action also asserts on `status`, which no longer decides the outcome; declare "
      "`expect_status: 404` (or `any`) if that is the expectation";
  // A status given as the string "500" is not judged as a number and raises no failure.
  const std::vector<Case> cases = {
      {"", R"({"status":204})", false, "", std::nullopt},
      {"", R"({"status":299})", false, "", std::nullopt},
      {"", R"({"status":304})", false, "", std::nullopt},
      {"", R"({"status":300})", false, "", "http status 300 (expected 2xx or 304)"},
      {"", R"({"status":404})", false, "", "http status 404 (expected 2xx or 304)"},
      {"404", R"({"status":404})", false, "", std::nullopt},
      {"404", R"({"status":200})", false, "", "http status 200 (outside expect_status)"},
      {R"("any")", R"({"status":599})", false, "", std::nullopt},
      {R"(["2xx",409])", R"({"status":201})", false, "", std::nullopt},
      {R"(["2xx",409])", R"({"status":409})", false, "", std::nullopt},
      {R"(["2xx",409])", R"({"status":410})", false, "", "http status 410 (outside expect_status)"},
      {"", R"({"status":500})", true, "", std::nullopt},
      {"200", R"({"status":500})", true, "", "http status 500 (outside expect_status)"},
      {"", R"({"status":200.0})", false, "", std::nullopt},
      {"", R"({"status":"500"})", false, "", std::nullopt},
      {"", R"({"status":404})", false, R"({"tests":[{"value":"body.status"}]})",
       "http status 404 (expected 2xx or 304)"},
      {"", R"({"status":404})", false, R"({"tests":[{"value":"/status"}]})",
       "http status 404 (expected 2xx or 304)" + note},
      {"", R"({"status":404})", false, R"({"tests":[{"pointer":".STATUS"}]})",
       "http status 404 (expected 2xx or 304)" + note},
      {"", R"({"status":404})", false, R"({"tests":[{"value":"status","action":"x"}]})",
       "http status 404 (expected 2xx or 304)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(status_failure_message(expect(c.expect), asserting(c.assert_block),
                                     boost::json::parse(c.response), c.legacy),
              c.message)
        << c.expect << " " << c.response;
  }
}

// Without an expectation only exit code 0 passes, and a negative code is reported with its sign.
// The last row holds 1.0, which JSON parsing yields as a double; it is not treated as the failing
// code 1. The word "ANY" is accepted in capitals.
TEST(OutcomeRules, ExitCodeTable) {
  // The return type is spelled out because the two return statements have different types, from
  // which a lambda cannot deduce one.
  auto exit_expect = [](std::string_view json) -> std::optional<config::ExitExpectation> {
    if (json.empty()) return std::nullopt;
    return testing::read_json<config::ExitExpectation>(json);
  };
  struct Case {
    const char* expect;
    const char* result;
    std::optional<std::string> message;
  };
  const std::vector<Case> cases = {
      {"", R"({"exit_code":0})", std::nullopt},
      {"", R"({"exit_code":2})", "command exited 2 (expected 0)"},
      {"", R"({"exit_code":-1})", "command exited -1 (expected 0)"},
      {"[0,2]", R"({"exit_code":2})", std::nullopt},
      {"[0,2]", R"({"exit_code":3})", "command exited 3 (outside expect_exit)"},
      {R"("ANY")", R"({"exit_code":9})", std::nullopt},
      {"", R"({"exit_code":1.0})", std::nullopt},
  };
  for (const auto& c : cases) {
    // Assertions and the legacy switch stay off in every row, so the table covers the expectation
    // alone.
    EXPECT_EQ(exit_failure_message(exit_expect(c.expect), std::nullopt,
                                   boost::json::parse(c.result), false),
              c.message)
        << c.expect << " " << c.result;
  }
}

// Surrounding blanks and letter case are ignored, so " TRUE " switches it on. Other words and
// numbers do not, not even "on" or "2", and an unset value means off.
TEST(OutcomeRules, LegacySwitchWords) {
  EXPECT_TRUE(legacy_outcomes_value(" TRUE "));
  EXPECT_TRUE(legacy_outcomes_value("1"));
  EXPECT_TRUE(legacy_outcomes_value("yes"));
  EXPECT_FALSE(legacy_outcomes_value("on"));
  EXPECT_FALSE(legacy_outcomes_value("2"));
  EXPECT_FALSE(legacy_outcomes_value(std::nullopt));
}

}  // namespace
}  // namespace corvane::runners
