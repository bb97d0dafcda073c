// The API documentation calls a member required where a request without it is refused: for every
// check a test can set, what the documentation says agrees with what the check does to a member
// that is absent.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "assertions/check_operators.hpp"
#include "config/types/integration_config.hpp"
#include "http_server/docs_fields.hpp"

namespace corvane::testing {
namespace {

namespace bj = boost::json;

config::Test test_of(const bj::object& checks) {
  bj::object test = checks;
  test["value"] = "member";
  const bj::value config{
      {"name", "d"},
      {"interfaces",
       {{"i",
         {{"actions",
           bj::array{bj::object{{"name", "A"},
                                {"input", "a|body|"},
                                {"assert", {{"tests", bj::array{test}}}}}}}}}}}};
  auto read = config::deserialize_integration_config_from_value(config);
  EXPECT_TRUE(read) << read.error() << " " << bj::serialize(config);
  if (!read) return {};
  return read->interfaces.at("i")->actions.front().assert_->tests->front();
}

TEST(DocsRequired, AMemberIsRequiredExactlyWhereItsAbsenceFailsTheCheck) {
  const char* checks[] = {
      R"({"is_not_null":true})", R"({"is_not_empty":true})", R"({"is_null":true})",
      R"({"is_empty":true})", R"({"is_equal_to":1})", R"({"is_not_equal_to":1})",
      R"({"is_less_than":5})", R"({"is_less_than_or_equal_to":5})", R"({"is_greater_than":0})",
      R"({"is_greater_than_or_equal_to":0})", R"({"is_between":{"min":0,"max":5}})",
      R"({"starts_with":"a"})", R"({"ends_with":"a"})", R"({"contains":"a"})",
      R"({"not_contains":"a"})", R"({"like":"a%"})", R"({"regex":"^a$"})",
      R"({"not_regex":"^a$"})", R"({"contains_text":true})", R"({"contains_number":true})",
      R"({"is_uuid":true})", R"({"is_array":true})", R"({"is_string":true})",
      R"({"is_number":true})", R"({"is_boolean":true})", R"({"is_object":true})",
      R"({"is_in":["a"]})", R"({"not_in":["a"]})", R"({"is_date":true})",
      R"({"is_before":"2030-01-01"})", R"({"is_after":"2000-01-01"})",
      R"({"is_on_or_before":"2030-01-01"})", R"({"is_on_or_after":"2000-01-01"})",
      R"({"is_same_time_as":"2000-01-01"})", R"({"is_email":true})", R"({"is_url":true})",
      R"({"is_ip":true})", R"({"is_authorization":true})", R"({"semver_matches":">=1.0.0"})",
      R"({"size_limit":"1kb"})", R"({"is_valid_hmac":{"secret":"s","body":"b"}})",
      R"({"is_valid_totp":{"secret":"JBSWY3DPEHPK3PXP"}})",
  };
  for (const char* text : checks) {
    const auto test = test_of(bj::parse(text).as_object());
    if (::testing::Test::HasFailure()) return;
    assertions::CheckEnv env;
    env.now_millis = 1'700'000'000'000;
    const auto outcome = assertions::apply_check("member", nullptr, test, std::nullopt, env);
    EXPECT_EQ(http_server::field_is_required(test), !outcome.failed.empty())
        << text << ": an absent member " << (outcome.failed.empty() ? "passes" : "fails");
  }
}

}  // namespace
}  // namespace corvane::testing
