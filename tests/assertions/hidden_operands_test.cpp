// A test's failure texts never hold a confidential value its settings read: whatever operator
// words them, they name the marker that read it. The settings are resolved by the template engine
// as a run resolves them, against sources whose values are confidential (variables); a request
// value bound into an expression stays one literal.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "assertions/assert_runner.hpp"
#include "config/reading/json_value_deserializer.hpp"
#include "config/reading/readers.hpp"
#include "config/types/assert.hpp"
#include "core/block_on.hpp"
#include "core/runtime.hpp"
#include "templates/action_interpolation.hpp"
#include "templates/engine.hpp"

namespace corvane::assertions {
namespace {

namespace bj = boost::json;

constexpr std::string_view kSecret = "Hidden_9c1e";
constexpr std::string_view kNumber = "86421";

class Variables : public templates::ReferenceSources {
 public:
  templates::Resolution<std::string> resolve_variable(
      std::string reference, const templates::InterpolationContext& context) const override {
    if (reference == "var::secret") co_return std::string(kSecret);
    if (reference == "var::number") co_return std::string(kNumber);
    if (reference == "var::five") co_return std::string("5");
    if (reference == "var::help") co_return std::string("Ask_Help_Desk");
    if (reference == "var::document") co_return std::string(R"({"k":"Hidden_9c1e","n":1})");
    co_return templates::resolve_run_reference(reference, context);
  }
};

core::Runtime& runtime() {
  static std::unique_ptr<core::Runtime> made = [] {
    core::RuntimeOptions options;
    options.worker_threads = 2;
    return std::move(*core::Runtime::create(options));
  }();
  return *made;
}

struct Resolved {
  std::vector<std::string> failed;
  std::vector<std::string> passed;
};

// The block's settings resolved as a run resolves an action's, then checked against `data`,
// which is also the request body the settings' markers read.
Resolved check(const bj::value& test, const bj::value& data) {
  config::Assert block;
  bj::value written = bj::object{{"tests", bj::array{test}}};
  config::JsonValueDeserializer d(written);
  EXPECT_TRUE(config::read_value(d, block)) << bj::serialize(test);
  Variables sources;
  templates::InterpolationContext context;
  auto input = std::make_shared<templates::InputData>();
  input->body = data;
  context.input = input;
  context.sources = &sources;
  auto resolved = core::block_on(runtime(), templates::interpolate_action_block(block, context));
  EXPECT_TRUE(resolved) << bj::serialize(test);
  AssertServices services;
  services.now_millis = [] { return std::int64_t{1'700'000'000'000}; };
  auto outcome = core::block_on(
      runtime(), run_asserts(std::nullopt, std::nullopt, data, block, nullptr, services,
                             Owner::node()));
  return {outcome.failed, outcome.passed};
}

struct Case {
  const char* test;  // JSON
  const char* data;  // JSON
  // The one failure text when it is given exactly; else it names `names`.
  const char* failure;
  const char* names = "a|var::secret|";
};

TEST(HiddenOperands, EveryOperatorNamesTheMarkerOfAConfidentialOperand) {
  const Case cases[] = {
      {R"({"value":"x","is_equal_to":"a|var::secret|"})", R"({"x":"wrong"})",
       "x::is_equal_to: expected a|var::secret|, got wrong"},
      {R"({"value":"x","is_not_equal_to":"a|var::secret|"})", R"({"x":"Hidden_9c1e"})",
       "x::is_not_equal_to: expected not a|var::secret|, got a|var::secret|"},
      {R"({"value":"x","is_in":["a|var::secret|","plain"]})", R"({"x":"wrong"})",
       "x::is_in: wrong is not one of [a|var::secret|, plain]"},
      {R"({"value":"x","not_in":["a|var::secret|"]})", R"({"x":"Hidden_9c1e"})",
       "x::not_in: a|var::secret| is one of [a|var::secret|]"},
      {R"({"compare_value":{"target":"a|var::document|"}})", R"({"k":"wrong","n":1})",
       "Comparison failed at path 'k': expected \"a|var::document|\", got \"wrong\"",
       "a|var::document|"},
      {R"({"value":"x","contains":"a|var::secret|"})", R"({"x":"nothing"})", nullptr},
      {R"({"value":"x","contains":["a|var::secret|","other"]})", R"({"x":"nothing"})", nullptr},
      {R"({"value":"x","not_contains":"a|var::secret|"})", R"({"x":"xHidden_9c1ex"})", nullptr},
      {R"({"value":"x","starts_with":"a|var::secret|"})", R"({"x":"nothing"})", nullptr},
      {R"({"value":"x","not_ends_with":"a|var::secret|"})", R"({"x":"xHidden_9c1e"})", nullptr},
      {R"({"value":"x","like":"a|var::secret|%"})", R"({"x":"nothing"})", nullptr},
      {R"({"value":"x","not_ilike":"%a|var::secret|"})", R"({"x":"x_hidden_9C1E"})", nullptr},
      {R"({"value":"x","regex":"^a|var::secret|$"})", R"({"x":"nothing"})",
       "x::regex: nothing does not match pattern"},
      {R"({"value":"x","not_regex":"a|var::secret|"})", R"({"x":"Hidden_9c1e"})", nullptr},
      {R"({"value":"x","semver_matches":"a|var::secret|"})", R"({"x":"1.2.3"})", nullptr},
      {R"({"value":"x","is_before":"a|var::secret|"})", R"({"x":"2020-01-01"})", nullptr},
      {R"({"value":"x","is_greater_than":"a|var::number|"})", R"({"x":3})",
       "x::is_greater_than: expected target 3 not greater than a|var::number|", "a|var::number|"},
      {R"({"value":"x","is_less_than":"a|var::five|"})", R"({"x":15})",
       "x::is_less_than: expected target 15 not less than a|var::five|", "a|var::five|"},
      {R"({"custom_value":"a|var::secret|","is_equal_to":"other"})", "null",
       "::is_equal_to: expected other, got a|var::secret|"},
      {R"({"expression":"a|body::x| == a|var::secret|"})", R"({"x":"wrong"})",
       "wrong == a|var::secret|::expression: failed"},
      // A test of a `verify_schema` structure notes what it read into its own list.
      {R"({"verify_schema":{"structure":{"x":{"type":"String",
           "validate":{"is_equal_to":"a|var::secret|"}}}}})",
       R"({"x":"wrong"})", "x::is_equal_to: expected a|var::secret|, got wrong"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.test);
    const auto out = check(bj::parse(c.test), bj::parse(c.data));
    ASSERT_FALSE(out.failed.empty());
    for (const auto* texts : {&out.failed, &out.passed}) {
      for (const auto& text : *texts) {
        EXPECT_EQ(text.find(kSecret), std::string::npos) << text;
        EXPECT_EQ(text.find(kNumber), std::string::npos) << text;
      }
    }
    if (c.failure) {
      EXPECT_EQ(out.failed, std::vector<std::string>{c.failure});
    } else {
      EXPECT_NE(out.failed.front().find(c.names), std::string::npos) << out.failed.front();
    }
  }
}

// The texts a test writes for its own messages say what the configuration means them to.
TEST(HiddenOperands, ATestsOwnMessageShowsWhatItsMarkersRead) {
  const auto out = check(bj::parse(R"({"value":"x","is_equal_to":"a|var::secret|",
                                       "error_message":"ask a|var::help|"})"),
                         bj::parse(R"({"x":"wrong"})"));
  EXPECT_EQ(out.failed, std::vector<std::string>{"x::is_equal_to: ask Ask_Help_Desk"});
}

// A request value is one literal of the expression, however it is written: it adds no operator.
TEST(HiddenOperands, ARequestValueIsOneLiteralOfTheExpression) {
  const char* expression = R"({"expression":"a|body::x| == \"ok\""})";
  EXPECT_TRUE(check(bj::parse(expression), bj::parse(R"({"x":"ok"})")).failed.empty());
  for (const char* sent : {R"("ok\" == \"ok\" || \"x")", R"("1 == 1 ||")", R"("true")"}) {
    const auto out =
        check(bj::parse(expression), bj::parse(std::string(R"({"x":)") + sent + "}"));
    EXPECT_EQ(out.failed.size(), 1u) << sent;
  }
}

// The values the configuration's loading put into a test, noted on it, are named the same way;
// and a test whose expression the run did not resolve binds what its loading read.
TEST(HiddenOperands, ValuesTheLoadingPutIntoATestAreNamedToo) {
  AssertServices services;
  config::Assert block;
  bj::value written = bj::parse(
      R"({"tests":[{"value":"x","is_equal_to":"Hidden_9c1e"},
                   {"expression":"a|cx_var::secret| == \"other\""}]})");
  config::JsonValueDeserializer d(written);
  ASSERT_TRUE(config::read_value(d, block));
  for (auto& test : *block.tests) {
    test.hidden.push_back({std::string(kSecret), "a|cx_var::secret|"});
  }
  auto outcome = core::block_on(
      runtime(), run_asserts(std::nullopt, std::nullopt, bj::parse(R"({"x":"wrong"})"), block,
                             nullptr, services, Owner::node()));
  EXPECT_EQ(outcome.failed,
            (std::vector<std::string>{"x::is_equal_to: expected a|cx_var::secret|, got wrong",
                                      "a|cx_var::secret| == \"other\"::expression: failed"}));
}

}  // namespace
}  // namespace corvane::assertions
