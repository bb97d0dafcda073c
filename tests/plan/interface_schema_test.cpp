/*
 * Checks the JSON schemas that are derived for the input and the output of an interface. The tests
 * read interfaces from schemas.yaml, or build one field rule by hand, and compare the serialized
 * schema with an expected text. The comparison is on text, so the order of properties and keywords
 * counts as well as their values. An interface with nothing to derive from still has an input
 * schema, a bare object, but no output schema.
 */
#include "plan/interface_schema.hpp"

#include <string>
#include <vector>

#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "core/json_write.hpp"
#include "fixtures.hpp"

namespace corvane::plan {
namespace {

using testing::interface_of;
using testing::read_fixture;

TEST(InterfaceSchema, InputSchemas) {
  const auto config = read_fixture("schemas.yaml");
  // In signup, required leaves out level, plan, kind, none and pick but keeps role, so an enum
  // alone doesn't make a field optional. price keeps its bounds 0.5 and -1 although no number
  // meets both: rules are translated, not checked against each other. Paths such as items[0] or
  // user.name? become property names as they stand, without nested objects.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"signup",
       R"({"type":"object","properties":{)"
       R"("email":{"type":"string","pattern":"^.+@.+$","description":"Contact address"},)"
       R"("name":{"type":"string","minLength":4},)"
       R"("tags":{"type":"array","maxItems":0},)"
       R"("id":{"type":"string","format":"uuid","maxLength":9},)"
       R"("token":{"type":"string","format":"jwt"},)"
       R"("role":{"type":"string","enum":["admin"]},)"
       R"("level":{"type":"string","enum":["low","high"]},)"
       R"("plan":{"type":"string"},)"
       R"("kind":{"type":"string","enum":["a",1,true],"x-semver":">=1.2"},)"
       R"("none":{"type":"string"},)"
       R"("pick":{"type":"string","enum":["x","y"]},)"
       R"("bound":{"type":"string","minLength":1},)"
       R"("zero":{"type":"string","minLength":0},)"
       R"("qty":{"type":"number","exclusiveMinimum":0,"maximum":99},)"
       R"("price":{"type":"number","minimum":0.5,"exclusiveMaximum":-1},)"
       R"("flag":{"type":"boolean"},)"
       R"("meta":{"type":"object","maxProperties":3},)"
       R"("count":{"type":"number"},)"
       R"("page":{"type":"number","minimum":1}},)"
       R"("required":["email","name","tags","id","token","role","bound","zero","qty","price",)"
       R"("flag","meta","count","page"]})"},
      {"paths_and_filters",
       R"({"type":"object","properties":{)"
       R"("items[0]":{"type":"object"},)"
       R"("user.name?":{"type":"string"},)"
       R"("[\"odd key\"]":{"type":"string","description":"quoted"},)"
       R"("\"x y\".z":{"type":"string","pattern":"^z"},)"
       R"("later":{"type":"string","pattern":"^a"},)"
       R"("qty":{"type":"string","description":"the path itself"}},)"
       R"("required":["items[0]","user.name?","later"]})"},
      {"example_only", R"({"type":"object"})"},
      {"contract_example", R"({"type":"object"})"},
      {"no_schemas", R"({"type":"object"})"},
      {"nothing", R"({"type":"object"})"},
  };
  for (const auto& [name, expected] : cases) {
    EXPECT_EQ(json::to_text(input_schema(interface_of(config, name))), expected) << name;
  }
}

// Callers are told the `accepts` schema when there is one, else the derived one.
TEST(InterfaceSchema, AcceptedSchemas) {
  const auto config = read_fixture("schemas.yaml");
  EXPECT_EQ(json::to_text(accepted_schema(interface_of(config, "accepting"))),
            R"({"type":"object","properties":{"sku":{"type":"string"}},"required":["sku"]})");
  // The derived schema stays available beside accepts: here it knows only qty, while callers are
  // told sku.
  EXPECT_EQ(json::to_text(input_schema(interface_of(config, "accepting"))),
            R"({"type":"object","properties":{"qty":{"type":"number","exclusiveMinimum":0}},)"
            R"("required":["qty"]})");
  EXPECT_EQ(json::to_text(accepted_schema(interface_of(config, "no_schemas"))),
            R"({"type":"object"})");
}

TEST(InterfaceSchema, OutputSchemas) {
  const auto config = read_fixture("schemas.yaml");
  // In the example rows integer and number are kept apart, tags is an array without an items
  // schema, and meta still gets an empty properties object.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"signup", R"({"type":"object","required":["id"]})"},
      {"example_only",
       R"({"type":"array","items":{"type":"object","properties":{"id":{"type":"integer"},)"
       R"("tags":{"type":"array"},"score":{"type":"number"},"name":{"type":"string"},)"
       R"("ok":{"type":"boolean"},"none":{"type":"null"},"big":{"type":"integer"}}}})"},
      {"contract_example",
       R"({"type":"object","properties":{"items":{"type":"array","items":{"type":"array",)"
       R"("items":{"type":"integer"}}},"meta":{"type":"object","properties":{}}}})"},
      {"no_schemas", "none"},
      {"nothing", "none"},
  };
  for (const auto& [name, expected] : cases) {
    const auto schema = interface_output_schema(interface_of(config, name));
    // The text none stands for an absent schema, which is not the same as a bare object.
    EXPECT_EQ(schema ? json::to_text(*schema) : "none", expected) << name;
  }
}

TEST(InterfaceSchema, FieldRuleOfArrayBounds) {
  // Greater than 2 means at least 3 items, while at most 7 stays 7. The not-empty rule would ask
  // for 1, so the stricter 3 remains. The bounds come as a signed and an unsigned JSON integer,
  // and both are read.
  config::Test test;
  test.is_array = true;
  test.is_greater_than = boost::json::value(2);
  test.is_less_than_or_equal_to = boost::json::value(std::uint64_t{7});
  test.is_not_empty = true;
  EXPECT_EQ(json::to_text(field_rule_schema(test)),
            R"({"type":"array","minItems":3,"maxItems":7})");
}

}  // namespace
}  // namespace corvane::plan
