/*
 * Checks how one attribute transform, written as YAML, is compiled into keys to remove, pairs to
 * rename or members to add, or is refused with an exact message. Each text goes through the real
 * configuration reader first, so quoting and plain scalars follow YAML's rules before the compiler
 * sees them. One table covers acceptance and refusal through outcome(), and the other tests open
 * the compiled variant to see which keys and values came out.
 */
#include "plan/attribute_transforms.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/types/integration_config.hpp"

namespace corvane::plan {
namespace {

// A transform read from YAML text, through the reader of a one-action configuration.
config::Transform transform_from(const std::string& yaml) {
  // The text is pasted after the list dash, so it must be a one-line flow mapping; a line break in
  // it would upset the indentation.
  auto config = config::read_integration_config_yaml(
      "name: t\ninterfaces:\n  i:\n    actions:\n      - name: A\n        post_transforms:\n"
      "          - " + yaml + "\n");
  // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
  // function that returns one. The empty transform then lets the caller go on to its own failure.
  EXPECT_TRUE(config) << config.error();
  if (!config) return {};
  return (*config->interfaces.at("i")->actions[0].post_transforms)[0];
}

// Folds success and refusal into one text, so that a single table can hold both.
std::string outcome(const std::string& yaml) {
  auto compiled = compile_attribute_transform(transform_from(yaml));
  return compiled ? "ok" : compiled.error();
}

TEST(AttributeTransforms, RefusalsAndAcceptedForms) {
  // The same spelling can pass in one place and fail in another. 'a.b' is refused as a path to
  // remove or rename but accepted as a key to add, and so is the empty key. Markers are matched
  // exactly: a|uuid| passes, while a|UUID| and id-a|uuid| are refused. Only a member's own text is
  // held to this, since the nested a|y| under o passes, as does 'x|y', which has no closing bar.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{remove_attributes: [password, $.token, \"$['secret key']\", '$[0]', '$x', '  ']}", "ok"},
      {"{remove_attributes: [' $[\"x\"] ']}", "remove path ' $[\"x\"] ' is not a simple key"},
      {"{remove_attributes: [user.password]}", "remove path 'user.password' is not a simple key"},
      {"{remove_attributes: ['items[*]']}", "remove path 'items[*]' is not a simple key"},
      {"{remove_attributes: ['$..x']}", "remove path '$..x' is not a simple key"},
      {"{remove_attributes: ['$']}", "remove path '$' is not a simple key"},
      {"{remove_attributes: ['']}", "remove path '' is not a simple key"},
      {"{remove_attributes: [a], rename_attributes: {b: c}}",
       "transform must set exactly one of remove/rename/add"},
      {"{b64_encode: data}", "transform 'b64_encode' is not supported"},
      {"{rename_attributes: {a.b: c}}", "rename path 'a.b' is not a simple key"},
      {"{rename_attributes: {a: 'c|d', b: ' e ', \"$['f']\": '$.g'}}", "ok"},
      {"{rename_attributes: {'$[*].a': b}}", "rename path '$[*].a' is not a simple key"},
      {"{add_attribute: {id: a|uuid|, at: a|timestamp:ms|, s: a|timestamp:s|, k: api, n: 3, "
       "o: {x: a|y|}, l: [1], z: ~, b: 'x|y'}}",
       "ok"},
      {"{add_attribute: {t: 'a|timestamp:%Y|'}}",
       "add_attribute 't' uses an unsupported marker ('a|timestamp:%Y|')"},
      {"{add_attribute: {t: 'a|body::name|'}}",
       "add_attribute 't' uses an unsupported marker ('a|body::name|')"},
      {"{add_attribute: {t: 'a|Fetch::id|'}}",
       "add_attribute 't' uses an unsupported marker ('a|Fetch::id|')"},
      {"{add_attribute: {t: 'id-a|uuid|'}}",
       "add_attribute 't' uses an unsupported marker ('id-a|uuid|')"},
      {"{add_attribute: {t: 'a|UUID|'}}",
       "add_attribute 't' uses an unsupported marker ('a|UUID|')"},
      {"{add_attribute: {t: 'a|uuid -> x|'}}",
       "add_attribute 't' uses an unsupported marker ('a|uuid -> x|')"},
      {"{add_attribute: {t: 'a|timestamp:|'}}",
       "add_attribute 't' uses an unsupported marker ('a|timestamp:|')"},
      {"{add_attribute: {$.x.y: 1}}", "add key '$.x.y' is not a simple key"},
      {"{add_attribute: {\"$['k']\": 1}}", "add key '$['k']' is not a simple key"},
      {"{add_attribute: {$: 1}}", "add key '$' is not a simple key"},
      {"{add_attribute: {' given ': 1, '': 2, 'a.b': 3, $.k: 4}}", "ok"},
  };
  for (const auto& [yaml, expected] : cases) EXPECT_EQ(outcome(yaml), expected) << yaml;
}

TEST(AttributeTransforms, CompiledValues) {
  auto removed = compile_attribute_transform(
      transform_from("{remove_attributes: [password, $.token, \"$['secret key']\"]}"));
  ASSERT_TRUE(removed);
  // std::get throws when the variant holds another kind, so this also checks that a removal was
  // compiled.
  EXPECT_EQ(std::get<RemoveKeys>(*removed).keys,
            (std::vector<std::string>{"password", "token", "secret key"}));

  auto added = compile_attribute_transform(
      transform_from("{add_attribute: {id: a|uuid|, at: a|timestamp:ms|, s: a|timestamp:s|, "
                     "$.k: api}}"));
  ASSERT_TRUE(added);
  // Looks members up by key, so the test does not depend on the order of the pairs.
  for (const auto& [key, value] : std::get<AddKeys>(*added).pairs) {
    if (key == "id") {
      EXPECT_TRUE(std::holds_alternative<AddUuid>(value));
    } else if (key == "at") {
      // The unit is the text after the colon in the marker, without the bars.
      EXPECT_EQ(std::get<AddTimestamp>(value).unit, "ms");
    } else if (key == "s") {
      EXPECT_EQ(std::get<AddTimestamp>(value).unit, "s");
    } else {
      // The remaining member was written $.k, and the leading "$." is gone from the compiled key.
      EXPECT_EQ(key, "k");
      EXPECT_EQ(std::get<AddLiteral>(value).value, boost::json::value("api"));
    }
  }

  // A rename's target is the new member's name as written, as the executor takes it.
  auto renamed =
      compile_attribute_transform(transform_from("{rename_attributes: {$.a: \"$['b']\"}}"));
  ASSERT_TRUE(renamed);
  EXPECT_EQ(std::get<RenameKeys>(*renamed).pairs,
            (std::vector<std::pair<std::string, std::string>>{{"a", "$['b']"}}));
}

// Paths and keys name the member the executor's kind changes on an object: blanks stay, a
// bracketed or "$"-led path of one segment names that segment, an added key is taken as written
// unless it is "$." and one segment.
TEST(AttributeTransforms, KeysAreReadAsTheExecutorReadsThem) {
  // Odd spellings that still come down to one segment: an index becomes the text "0", a trailing
  // dot is dropped from 'a.', and '..id' gives id, although '$..x' is refused in the table above.
  auto removed = compile_attribute_transform(transform_from(
      "{remove_attributes: [' qty ', '$[0]', '$x', \"$['a b']\", 'a.', \"['q']\", '..id']}"));
  ASSERT_TRUE(removed);
  // The keys come out in the order written, one for each path.
  EXPECT_EQ(std::get<RemoveKeys>(*removed).keys,
            (std::vector<std::string>{" qty ", "0", "x", "a b", "a", "q", "id"}));
  auto renamed =
      compile_attribute_transform(transform_from("{rename_attributes: {name: ' given '}}"));
  ASSERT_TRUE(renamed);
  // The blanks belong to the new name; trimming them would create a different member.
  EXPECT_EQ(std::get<RenameKeys>(*renamed).pairs,
            (std::vector<std::pair<std::string, std::string>>{{"name", " given "}}));
  auto added = compile_attribute_transform(transform_from("{add_attribute: {' k ': 1}}"));
  ASSERT_TRUE(added);
  // Added keys keep their blanks as well, so " k " and "k" are two members.
  EXPECT_EQ(std::get<AddKeys>(*added).pairs.front().first, " k ");
}

}  // namespace
}  // namespace corvane::plan
