// Every test of a configuration, found in one order, and the values that the configuration-wide
// pass put into them noted on the tests that wrote the markers, for their failure texts.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/json.hpp>

#include "config/reading/readers.hpp"
#include "config/types/config_tests.hpp"
#include "config/types/integration_config.hpp"

namespace corvane::config {
namespace {

// A test in each place a configuration holds one, its `name` telling which; `value` is where a
// marker of the configuration-wide pass stands, `error_message` where one stands that the test's
// own messages word.
constexpr const char* kWritten = R"(name: places
interfaces:
  zeta:
    tests:
      - {name: interface, value: "a|var::one|"}
    actions:
      - name: Last
        json_output: {}
  alpha:
    params:
      b: {validate: {name: param b, value: plain}}
      a: {validate: {name: param a, value: "x a|var::two| a|var::one|"}}
    assert:
      tests:
        - {name: interface assert, error_message: "a|var::one|", value: plain}
    actions:
      - name: Outer
        json_output: {}
        lookup: a|body::items|
        assert:
          tests:
            - name: action assert
              value: plain
              verify_schema:
                structure:
                  id: {type: Number, validate: {name: schema leaf, is_equal_to: "a|var::two|"}}
        run_on_assertion:
          tests:
            - {name: run on assertion, value: "a|var::two|"}
        conditional_input:
          - input: a|body|
            tests:
              - {name: conditional, value: plain}
        post_transforms:
          - filter:
              target: .items
              conditions:
                second: {name: filter second, value: plain}
                first: {name: filter first, value: "a|var::one|"}
        actions:
          - name: Nested
            json_output: {}
            assert:
              tests:
                - {name: nested, value: "a|var::one|"}
)";

std::string substituted(std::string text) {
  for (const auto& [marker, value] : {std::pair{"a|var::one|", "ONE"}, {"a|var::two|", "TWO"}}) {
    for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker)) {
      text.replace(at, std::string(marker).size(), value);
    }
  }
  return text;
}

std::vector<std::string> names(const IntegrationConfig& config) {
  std::vector<std::string> out;
  for (const config::Test* test : every_test(config)) out.push_back(test->name.value_or("?"));
  return out;
}

TEST(ConfigTests, EveryTestIsFoundInOneOrder) {
  auto written = read_integration_config_yaml_with_path(kWritten);
  ASSERT_TRUE(written) << written.error().message;
  const std::vector<std::string> in_order = {
      "interface assert", "param a",        "param b",     "action assert", "schema leaf",
      "run on assertion", "conditional",    "filter first", "filter second", "nested",
      "interface"};
  EXPECT_EQ(names(*written), in_order);
  // The same walk writes where it reads.
  std::vector<std::string> mutable_names;
  for (config::Test* test : every_test(*written)) mutable_names.push_back(test->name.value_or("?"));
  EXPECT_EQ(mutable_names, in_order);
}

TEST(ConfigTests, SubstitutedValuesAreNotedOnTheTestsThatWroteTheirMarkers) {
  auto written = read_integration_config_yaml_with_path(kWritten);
  auto reread = read_integration_config_yaml_with_path(substituted(kWritten));
  ASSERT_TRUE(written && reread);
  const HiddenValue one{"ONE", "a|var::one|"}, two{"TWO", "a|var::two|"};
  // A note the written test held already stays first.
  const HiddenValue earlier{"EARLIER", "a|var::earlier|"};
  every_test(*written).back()->hidden.push_back(earlier);
  note_substituted_values(*reread, *written, {one, two});
  std::vector<std::vector<HiddenValue>> noted;
  for (const config::Test* test : every_test(*reread)) noted.push_back(test->hidden);
  const std::vector<std::vector<HiddenValue>> expected = {
      {},  // interface assert: its marker words its own message
      {one, two},  // param a
      {},
      {two},  // action assert: its structure's leaf is quoted in its failure texts
      {two},  // schema leaf
      {two},  // run on assertion
      {},
      {one},  // filter first
      {},
      {one},  // nested
      {earlier, one},  // interface
  };
  EXPECT_EQ(noted, expected);

  // Configurations that do not hold the same tests are left as read.
  auto other = read_integration_config_yaml_with_path("name: other\ninterfaces: {}\n");
  ASSERT_TRUE(other);
  auto again = read_integration_config_yaml_with_path(substituted(kWritten));
  ASSERT_TRUE(again);
  note_substituted_values(*again, *other, {one, two});
  for (const config::Test* test : every_test(*again)) EXPECT_TRUE(test->hidden.empty());
}

// A configuration kept as its JSON form gets its tests' notes back from the list written beside
// it, each on the test it was taken from.
TEST(ConfigTests, NotesKeptBesideAConfigurationsJsonFormComeBack) {
  auto written = read_integration_config_yaml_with_path(kWritten);
  ASSERT_TRUE(written);
  const auto tests = every_test(*written);
  tests[1]->hidden = {{"ONE", "a|var::one|"}, {"TWO", "a|var::two|"}};
  tests.back()->hidden = {{"ONE", "a|var::one|"}};
  const auto notes = test_notes_json(*written);
  auto again = read_integration_config_yaml_with_path(kWritten);
  ASSERT_TRUE(again);
  take_test_notes(*again, notes);
  std::vector<std::vector<HiddenValue>> kept, taken;
  for (const config::Test* test : every_test(*written)) kept.push_back(test->hidden);
  for (const config::Test* test : every_test(*again)) taken.push_back(test->hidden);
  EXPECT_EQ(taken, kept);

  // A list that does not match the tests is left aside.
  auto other = read_integration_config_yaml_with_path(kWritten);
  ASSERT_TRUE(other);
  take_test_notes(*other, boost::json::parse(R"([[{"value":"x","marker":"a|y|"}]])"));
  for (const config::Test* test : every_test(*other)) EXPECT_TRUE(test->hidden.empty());
}

}  // namespace
}  // namespace corvane::config
