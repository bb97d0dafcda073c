// Transform steps and their settings records, read from every configuration source: the 49-key
// step record, nested step lists, the YAML value tree's plain and tagged nulls, TransformConfig and
// the one settings record that skips unknown keys.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "config/types/data_type.hpp"
#include "config/types/transform.hpp"
#include "readers_transforms_sources.hpp"

namespace corvane::config {
namespace {

using namespace test_sources;

// The 49 keys of a step in declared order, as the unknown-key message lists them.
constexpr std::string_view kStepKeys =
    "expected one of `rename_attributes`, `remove_attributes`, `keep_attributes`, "
    "`move_attributes`, `rename_keys`, `remove_keys`, `bcrypt`, `add_attribute`, `return_row`, "
    "`extract_value`, `extract_array`, `extract_with_json_path`, `extract_with_jq`, "
    "`extract_with_regex`, `extract_with_css`, `compress`, `decompress`, `totp`, `parse_xlsx`, "
    "`parse_pdf`, `add_jwt`, `read_jwt`, `numerics`, `group_by`, `generate_password`, "
    "`replace_values`, `flatten`, `b64_decode`, `b64_decode_as_json`, `b64_encode`, "
    "`yaml_to_json`, `json_to_yaml`, `parse_xml`, `parse_csv`, `to_csv`, `nested_transforms`, "
    "`math`, `aggregate`, `filter`, `generate_bytes`, `encrypt_value`, `hmac`, `decrypt_value`, "
    "`s3_generate_presigned_url`, `encode_uri`, `encode_uri_component`, `decode_uri`, "
    "`decode_uri_component`, `generate_slug`";

std::string unknown_step_key(std::string_view key) {
  return "unknown field `" + std::string(key) + "`, " + std::string(kStepKeys);
}

// ---------------------------------------------------------------------------------------------
// The step record

TEST(TransformStep, UnknownKeyNamesTheKeyAndListsAllFortyNineInOrder) {
  using Steps = std::vector<Transform>;
  // `Hmac` differs from the declared key `hmac` in one capital letter, so these rows also show
  // that a near miss gets the full list and no suggestion.
  const std::string hmac = unknown_step_key("Hmac");
  // The same two-step document is read from several sources and only the decoration differs. YAML
  // text points at the first character of the key: "- {remove_keys: [a], " takes 21 columns, so
  // `Hmac` starts at 22. JSON text points at the key's closing quote, which is column 34 of its
  // line. The YAML tree and the plain JSON value have no positions and give the bare message.
  expect_cases<Steps>({
      // At the document root the YAML message carries no decoration; deeper it names the list
      // element and the key's position.
      {From::YamlText, "- Hmac: {}\n", "[0]: " + hmac + " at line 1 column 3"},
      {From::YamlText, "- {}\n- {remove_keys: [a], Hmac: {}}\n",
       "[1]: " + hmac + " at line 2 column 22"},
      {From::YamlTree, "- {}\n- {remove_keys: [a], Hmac: {}}\n", hmac},
      {From::JsonValue, R"([{}, {"remove_keys": ["a"], "Hmac": {}}])", hmac},
      {From::JsonText, R"([{}, {"remove_keys": ["a"], "Hmac": {}}])",
       hmac + " at line 1 column 34"},
      {From::TrackedJson, R"([{}, {"remove_keys": ["a"], "Hmac": {}}])", hmac + " @[1].Hmac"},
      // Whitespace and letter case count: no normalisation of keys.
      {From::JsonValue, R"([{" hmac": null}])", unknown_step_key(" hmac")},
      {From::JsonValue, R"([{"REMOVE_KEYS": null}])", unknown_step_key("REMOVE_KEYS")},
      // The unknown key is met before the bad value that follows it, and the other way round.
      {From::JsonValue, R"([{"Zz": 1, "return_row": -1}])", unknown_step_key("Zz")},
      {From::JsonValue, R"([{"return_row": -1, "Zz": 1}])",
       "invalid value: integer `-1`, expected usize"},
  });
  EXPECT_EQ(read_as<Transform>(From::YamlText, "Zz: 1\n").text(), unknown_step_key("Zz"));
}

// Pins which shapes count as one step and which as a list of steps. An empty item, a written null,
// a sequence and a scalar are each tried where the sources disagree, so a change in one
// deserializer shows up as a changed row here.
TEST(TransformStep, ShapesOfStepsAndLists) {
  using Steps = std::vector<Transform>;
  // Common tail of the wrong-shape messages; each row supplies the kind that was met and its own
  // path or position.
  const std::string not_step = "expected struct Transform";
  // The sequence form needs exactly one element per key. With 48 nulls the inner array is 1 + 192
  // + 47 + 1 = 241 characters, and the outer bracket moves its end to column 242, where the short
  // length is reported. With 50 nulls, JSON text stops at the first character of the surplus
  // element: 2 brackets, 49 nulls and 49 commas fill 247 columns, so it is at 248. The JSON value
  // knows its length and names 50 instead.
  expect_cases<Steps>({
      // A list item left empty is a step with no kinds; `~` is not.
      {From::YamlText, "- \n- {}\n", "ok"},
      {From::YamlText, "- {}\n- ~\n",
       "[1]: invalid type: unit value, " + not_step + " at line 2 column 3"},
      {From::YamlText, "- null\n",
       "[0]: invalid type: unit value, " + not_step + " at line 1 column 3"},
      {From::YamlTree, "- ~\n- \n", "ok"},
      {From::JsonValue, "[null]", "invalid type: null, " + not_step},
      {From::JsonText, "[{}, null]", "invalid type: null, " + not_step + " at line 1 column 9"},
      // The sequence form of a step is read from JSON only.
      {From::YamlText, "- [a]\n",
       "[0]: invalid type: sequence, " + not_step + " at line 1 column 3"},
      {From::YamlTree, "- [a]\n", "invalid type: sequence, " + not_step},
      {From::YamlTree, "- x\n", "invalid type: string \"x\", " + not_step},
      {From::JsonValue, "[" + nulls(49) + "]", "ok"},
      {From::JsonText, "[" + nulls(49) + "]", "ok"},
      {From::JsonValue, "[" + nulls(48) + "]",
       "invalid length 48, expected struct Transform with 49 elements"},
      {From::JsonText, "[" + nulls(48) + "]",
       "invalid length 48, expected struct Transform with 49 elements at line 1 column 242"},
      {From::JsonValue, "[" + nulls(50) + "]",
       "invalid length 50, expected fewer elements in array"},
      {From::JsonText, "[" + nulls(50) + "]", "trailing characters at line 1 column 248"},
      // A list of steps is a sequence.
      {From::JsonValue, "{}", "invalid type: map, expected a sequence"},
      {From::YamlText, "x\n", "invalid type: string \"x\", expected a sequence"},
      {From::YamlTree, "~\n", "ok"},
  });

  // Every key is optional and the record has no check across keys: several kinds in one step are
  // all kept, and an empty step is no error.
  const char* both = "{remove_keys: [a], rename_keys: {b: c}, hmac: {key: k, data: d, secret: s}}";
  // The text has unquoted keys and so is YAML only, which is why just the two YAML sources are run
  // over it.
  for (From s : {From::YamlText, From::YamlTree}) {
    auto step = read_as<Transform>(s, both);
    // Stops the test before the optional is dereferenced on the next line; the streamed error
    // tells which source refused the text and why.
    ASSERT_TRUE(step.value) << name_of(s) << ": " << step.error;
    // Tests only that the three members are present together. Their contents are checked in other
    // tests.
    EXPECT_TRUE(step.value->remove_keys && step.value->rename_keys && step.value->hmac);
    auto empty = read_as<Transform>(s, "{}");
    ASSERT_TRUE(empty.value);
    // Comparing with a default step covers every member that takes part in equality, so a member
    // set by mistake would be caught without naming it.
    EXPECT_EQ(*empty.value, Transform{});
  }
  // Position 5, counted from zero, is `remove_keys` in the declared order: rename_attributes 0,
  // remove_attributes 1, keep_attributes 2, move_attributes 3, rename_keys 4. Moving a member in
  // the record changes what this array means, and this check then fails.
  auto positional = read_as<Transform>(From::JsonText, nulls(49, 5, R"(["k"])"));
  ASSERT_TRUE(positional.value) << positional.error;
  // An optional compared with a plain vector is equal only when it holds a value and that value
  // matches, so an absent member fails here as well.
  EXPECT_EQ(positional.value->remove_keys, (std::vector<std::string>{"k"}));
}

// The value kinds the step reads itself, and null for each key.
TEST(TransformStep, ValuesOfTheStepsOwnKinds) {
  // Shared tail for the `return_row` rows. The text in front differs by source: YAML text calls -1
  // an invalid type, while the tree and JSON call it an invalid value.
  const std::string usize = "expected usize";
  // A key counts as seen even when its value was null, so `hmac` given as null and then as a
  // record is a duplicate and not a late assignment. The upper bound for `return_row` is
  // 18446744073709551615, which is 2^64 - 1. Positions in YAML text are those of the value:
  // "return_row: " takes 12 columns, so the bad number is at 13. For a duplicate in JSON text the
  // column is the closing quote of the second key.
  expect_cases<Transform>({
      // null, or nothing after the key, leaves a member without a value.
      {From::YamlText, "hmac:\nextract_value:\nremove_keys: ~\nto_csv: null\n", "ok"},
      {From::JsonText, R"({"hmac": null, "hmac": {}})",
       "duplicate field `hmac` at line 1 column 21"},
      {From::JsonText, R"({"remove_keys": null, "remove_keys": []})",
       "duplicate field `remove_keys` at line 1 column 35"},
      // return_row: an unsigned 64-bit index.
      {From::YamlText, "return_row: 18446744073709551615\n", "ok"},
      {From::YamlText, "return_row: 0x10\n", "ok"},
      {From::YamlText, "return_row: -1\n",
       "return_row: invalid type: integer `-1`, " + usize + " at line 1 column 13"},
      {From::YamlText, "return_row: 1.5\n",
       "return_row: invalid type: floating point `1.5`, " + usize + " at line 1 column 13"},
      {From::YamlTree, "return_row: -1\n", "invalid value: integer `-1`, " + usize},
      {From::YamlTree, "return_row: '3'\n", "invalid type: string \"3\", " + usize},
      {From::JsonValue, R"({"return_row": -1})", "invalid value: integer `-1`, " + usize},
      {From::JsonValue, R"({"return_row": 1.5})", "invalid type: floating point `1.5`, " + usize},
      {From::JsonText, R"({"return_row": "3"})",
       "invalid type: string \"3\", " + usize + " at line 1 column 18"},
      // Texts: any scalar from YAML text, only strings elsewhere.
      {From::YamlText, "extract_value: 5\nb64_decode: true\n", "ok"},
      {From::YamlTree, "extract_value: 5\n", "invalid type: integer `5`, expected a string"},
      {From::JsonValue, R"({"extract_with_jq": false})",
       "invalid type: boolean `false`, expected a string"},
      // Lists of texts and maps.
      {From::YamlText, "remove_keys: a\n",
       "remove_keys: invalid type: string \"a\", expected a sequence at line 1 column 14"},
      {From::YamlTree, "numerics: [a, 1]\n", "invalid type: integer `1`, expected a string"},
      {From::JsonValue, R"({"group_by": {}})", "invalid type: map, expected a sequence"},
      {From::YamlText, "rename_keys: [a]\n",
       "rename_keys: invalid type: sequence, expected a map at line 1 column 14"},
      {From::YamlTree, "move_attributes: {a: 1}\n", "invalid type: integer `1`, expected a string"},
      {From::JsonValue, R"({"rename_attributes": "a"})",
       "invalid type: string \"a\", expected a map"},
      {From::JsonValue, R"({"add_attribute": []})", "invalid type: sequence, expected a map"},
      // A settings record's error passes through unchanged, with the key added to the path.
      {From::YamlText, "totp: {secret: s}\n", "totp: missing field `key` at line 1 column 7"},
      {From::TrackedJson, R"({"totp": {"secret": "s", "key": "k", "digits": -1}})",
       "invalid value: integer `-1`, expected u32 @totp.digits"},
  });

  // The texts of a YAML map keep their YAML reading; the free values of add_attribute keep the kind
  // YAML gives them.
  auto step = read_as<Transform>(
      From::YamlText,
      "extract_value: ''\nrename_keys: {1: 2}\nadd_attribute: {n: 5, q: '5', f: ~}\n");
  // The lines below dereference the step and its members, so a failed read has to end the test
  // here with its message.
  ASSERT_TRUE(step.value) << step.error;
  // An empty quoted text is a value: the member is present and holds "", unlike a key with nothing
  // after it, which leaves the member absent.
  EXPECT_EQ(step.value->extract_value, "");
  // Both sides of the entry were plain integers in the document. The map holds texts, so the key
  // is looked up as "1" and the value compares as "2".
  EXPECT_EQ(step.value->rename_keys->at("1"), "2");
  // Either integer kind is accepted because the test cares only that a plain 5 stays a number;
  // whether it is stored signed or unsigned is left open.
  EXPECT_TRUE(step.value->add_attribute->at("n").is_uint64() ||
              step.value->add_attribute->at("n").is_int64());
  // The quotes make this a text, so it must compare equal to a JSON string and not to the number
  // 5.
  EXPECT_EQ(step.value->add_attribute->at("q"), boost::json::value("5"));
  // A null among the free values keeps its entry. `at` throws for a missing key, so this line
  // shows both that `f` is there and that it holds null.
  EXPECT_TRUE(step.value->add_attribute->at("f").is_null());

  // A map repeated in JSON text keeps the later entry; the maps keep no order.
  auto later = read_as<Transform>(From::JsonText, R"({"rename_keys": {"a": "x", "a": "y"}})");
  ASSERT_TRUE(later.value) << later.error;
  // Map entries follow a different rule from record keys: a repeated entry replaces the earlier
  // one, whereas a repeated record key such as `hmac` is a duplicate field error.
  EXPECT_EQ(later.value->rename_keys->at("a"), "y");
}

// nested_transforms holds lists of whole steps, to any depth; errors deep inside keep their path.
TEST(TransformStep, NestedStepsRecurse) {
  // `empty:` has nothing after it, and `none` stands beside `items` at the outer level. The
  // document thus covers an empty list written out, an empty list left blank, and steps three
  // levels down.
  const char* yaml = R"(
nested_transforms:
  items:
    - extract_value: .id
    - nested_transforms:
        tags:
          - remove_keys: [x]
          - nested_transforms:
              deepest: []
              empty:
  none: []
)";
  // Describes the same steps as the YAML text, except that `empty` is written as []. It cannot be
  // null here, because JSON null is refused where a list of steps is expected.
  const char* json =
      R"({"nested_transforms": {"items": [{"extract_value": ".id"}, {"nested_transforms":
      {"tags": [{"remove_keys": ["x"]}, {"nested_transforms": {"deepest": [], "empty": []}}]}}],
      "none": []}})";
  // Holds the result of the first source, YAML text, as the yardstick for the other three. Its
  // details are checked after the loop, and equality carries those checks over to the other
  // sources.
  std::optional<Transform> first;
  for (From s : {From::YamlText, From::YamlTree, From::JsonValue, From::JsonText}) {
    auto step = read_as<Transform>(s, is_yaml(s) ? yaml : json);
    // A refusal from one source ends the whole test, so `first` is certain to hold a value once
    // the loop is over.
    ASSERT_TRUE(step.value) << name_of(s) << ": " << step.error;
    if (!first) {
      first = step.value;
      continue;
    }
    EXPECT_EQ(*step.value, *first) << name_of(s);
  }
  // Two dereferences are needed: the first opens the optional member, and the arrow then goes
  // through the holder inside it to reach the map.
  const auto& items = (*first->nested_transforms)->at("items");
  // The size is asserted and not merely expected, since the next lines index the second element
  // and would read past the end of a shorter vector.
  ASSERT_EQ(items.size(), 2u);
  const auto& tags = (*items[1].nested_transforms)->at("tags");
  ASSERT_EQ(tags.size(), 2u);
  EXPECT_EQ(tags[0].remove_keys, (std::vector<std::string>{"x"}));
  // A reference to the holder inside the last step, which is used below with an arrow to reach its
  // map.
  const auto& deepest = *tags[1].nested_transforms;
  EXPECT_TRUE(deepest->at("deepest").empty());
  EXPECT_TRUE(deepest->at("empty").empty());  // a name with nothing after it holds an empty list
  // Looked up at the outermost level, which shows that `none` was attached to the outer map and
  // not to one of the nested ones.
  EXPECT_TRUE((*first->nested_transforms)->at("none").empty());

  const std::string deep_yaml =
      "nested_transforms:\n  a:\n    - nested_transforms:\n        b:\n          - {}\n"
      "          - Extract_value: x\n";
  // The same nesting on a single line. The closing quote of "Extract_value" is character 78, and
  // that is the column JSON text reports.
  const std::string deep_json = R"({"nested_transforms": {"a": [{"nested_transforms": )"
                                R"({"b": [{}, {"Extract_value": "x"}]}}]}})";
  const std::string unknown = unknown_step_key("Extract_value");
  // One failure is followed through four sources. YAML text puts the path in front and stops at
  // the step, while the tracked JSON value puts it behind and includes the unknown key itself. In
  // the null row, JSON refuses what YAML text accepts as an empty list.
  expect_cases<Transform>({
      {From::YamlText, deep_yaml,
       "nested_transforms.a[0].nested_transforms.b[1]: " + unknown + " at line 6 column 13"},
      {From::YamlTree, deep_yaml, unknown},
      {From::JsonText, deep_json, unknown + " at line 1 column 78"},
      {From::TrackedJson, deep_json,
       unknown + " @nested_transforms.a[0].nested_transforms.b[1].Extract_value"},
      // Each value of the map is a list of steps, not optional on the JSON side.
      {From::TrackedJson, R"({"nested_transforms": {"a": {}}})",
       "invalid type: map, expected a sequence @nested_transforms.a"},
      {From::TrackedJson, R"({"nested_transforms": {"a": null}})",
       "invalid type: null, expected a sequence @nested_transforms.a"},
      {From::YamlTree, "nested_transforms: {a: {}}\n", "invalid type: map, expected a sequence"},
      {From::JsonValue, R"({"nested_transforms": [[]]})", "invalid type: sequence, expected a map"},
  });
}

// ---------------------------------------------------------------------------------------------
// The YAML value tree: a plain null leaves a key absent, a tagged null is handed to the key's own
// reader, which looks through the tag and meets null.

TEST(TransformFromYamlTree, PlainNullAndTaggedNullByGroup) {
  // One key per row. A plain null is expected to give the same result for each of them, so the row
  // only describes the tagged case.
  struct Row {
    const char* key;
    const char* tagged;                     // the outcome of `key: !t` (the tag with no value)
    bool (*holds_empty)(const Transform&);  // when the tagged null reads: what the key holds
  };
  // `holds_empty` is null exactly in the rows that expect an error. Rows reading "ok" are either
  // collections, which come out present but empty, or records without a required key, which equal
  // their default. A record with a required key fails on it instead: `flatten: !t` is treated as a
  // mapping without entries and so lacks `key_separator`.
  const Row rows[] = {
      {"extract_value", "invalid type: unit value, expected a string", nullptr},
      {"b64_decode_as_json", "invalid type: unit value, expected a string", nullptr},
      {"remove_keys", "ok",
       [](const Transform& t) { return t.remove_keys && t.remove_keys->empty(); }},
      {"group_by", "ok", [](const Transform& t) { return t.group_by && t.group_by->empty(); }},
      {"rename_keys", "ok",
       [](const Transform& t) { return t.rename_keys && t.rename_keys->empty(); }},
      {"add_attribute", "ok",
       [](const Transform& t) { return t.add_attribute && t.add_attribute->empty(); }},
      {"return_row", "invalid type: unit value, expected usize", nullptr},
      // A settings record reads a tagged null as a mapping with no entries.
      {"extract_array", "ok",
       [](const Transform& t) { return t.extract_array == TransformExtractArray{}; }},
      {"bcrypt", "ok", [](const Transform& t) { return t.bcrypt == BcryptTransform{}; }},
      {"aggregate", "ok", [](const Transform& t) { return t.aggregate == TransformAggregate{}; }},
      {"flatten", "missing field `key_separator`", nullptr},
      {"hmac", "missing field `key`", nullptr},
      {"math", "missing field `expressions`", nullptr},
      {"s3_generate_presigned_url", "missing field `bucket`", nullptr},
      {"filter", "missing field `conditions`", nullptr},
      // TransformConfig takes the value with its tag, which cannot be buffered.
      {"to_csv", "untagged and internally tagged enums do not support enum input", nullptr},
      {"nested_transforms", "ok",
       [](const Transform& t) { return t.nested_transforms && (*t.nested_transforms)->empty(); }},
  };
  for (const auto& row : rows) {
    // Adds the key to any failure reported in this pass of the loop; the assertions themselves do
    // not all name it.
    SCOPED_TRACE(row.key);
    auto plain = read_as<Transform>(From::YamlTree, std::string(row.key) + ": ~\n");
    ASSERT_TRUE(plain.value) << plain.error;
    // The whole step must equal a default one, even for keys such as `hmac` whose record has
    // required keys. A plain null therefore does not reach the record's reader, which would have
    // reported a missing field.
    EXPECT_EQ(*plain.value, Transform{});

    // A tag with no value after it gives a tagged null in the tree, which is a different node from
    // the plain null read above.
    auto tagged = read_as<Transform>(From::YamlTree, std::string(row.key) + ": !t\n");
    EXPECT_EQ(tagged.text(), row.tagged);
    // Both conditions are needed: without a value there is nothing to inspect, and rows that
    // expect an error have no function to call.
    if (tagged.value && row.holds_empty) {
      EXPECT_TRUE(row.holds_empty(*tagged.value));
    }
  }

  // Tags are looked through on keys and on values that are not null.
  auto step = read_as<Transform>(From::YamlTree, "!t extract_value: !t x\nremove_keys: !t [a]\n");
  ASSERT_TRUE(step.value) << step.error;
  // Here the key carried a tag as well as the value, and the member is still found and filled as
  // if neither were there.
  EXPECT_EQ(step.value->extract_value, "x");
  EXPECT_EQ(step.value->remove_keys, (std::vector<std::string>{"a"}));
  // Looking through the tag does not loosen the shape. The tree still refuses the sequence form of
  // a record, and the message speaks of the sequence and not of the tag.
  EXPECT_EQ(read_as<Transform>(From::YamlTree, "flatten: !t [a]\n").text(),
            "invalid type: sequence, expected struct TransformFlatten");
}

// A parsed document never holds two keys of one text, but a tree built by other means may hold a
// key with and without a tag: they name the same field.
TEST(TransformFromYamlTree, TaggedAndPlainKeyAreOneField) {
  // Builds a mapping with two entries that name one field: a plain key holding the given value,
  // then the same text under a tag holding "x". The value is taken by copy and moved in, so each
  // call makes a fresh tree.
  auto mapping = [](yaml::Value first_value) {
    yaml::Mapping m;
    m.push_back(yaml::Value("extract_value"), std::move(first_value));
    m.push_back(yaml::Value(yaml::Tagged("!t", yaml::Value("extract_value"))), yaml::Value("x"));
    return yaml::Value(std::move(m));
  };
  // The error comes from the record's reader, which sees the same name twice once the tag is
  // looked through; the mapping itself accepted both entries.
  EXPECT_EQ(read_tree<Transform>(mapping(yaml::Value("a"))).text(),
            "duplicate field `extract_value`");
  // The first value is null this time. A key with a null leaves its member absent, yet it still
  // counts as seen, so the second entry is refused all the same.
  EXPECT_EQ(read_tree<Transform>(mapping(yaml::Value())).text(), "duplicate field `extract_value`");

  // Keys that are not strings name no field.
  for (const char* doc : {"1: a\n", "true: a\n", "~: a\n", "[a]: b\n"}) {
    auto out = read_as<Transform>(From::YamlTree, doc);
    // Only the common part is searched for because the start of the message depends on the kind of
    // key. A read that succeeded would leave the error empty, and the search would then fail as it
    // should.
    EXPECT_NE(out.error.find("expected field identifier"), std::string::npos)
        << doc << " " << out.text();
  }

  // Inside a nested map a key repeated through a tag keeps the later list.
  yaml::Mapping lists;
  // Prepares a list with one empty step, to be told apart by size from the empty list stored under
  // the plain key.
  yaml::Sequence one;
  one.push_back(yaml::Value(yaml::Mapping()));
  lists.push_back(yaml::Value("a"), yaml::Value(yaml::Sequence()));
  // The order of the two entries matters: the tagged key comes second, so its list is the one
  // expected to survive.
  lists.push_back(yaml::Value(yaml::Tagged("!t", yaml::Value("a"))), yaml::Value(std::move(one)));
  yaml::Mapping step;
  step.push_back(yaml::Value("nested_transforms"), yaml::Value(std::move(lists)));
  auto out = read_tree<Transform>(yaml::Value(std::move(step)));
  ASSERT_TRUE(out.value) << out.error;
  // Size 1 shows that the second list replaced the first. A size of 0 would mean the first was
  // kept, and an exception from `at` would mean the name was lost.
  EXPECT_EQ((*out.value->nested_transforms)->at("a").size(), 1u);
}

// ---------------------------------------------------------------------------------------------
// TransformConfig: a text, then a CustomTransform, tried on the buffered value.

TEST(TransformConfigReading, TextThenCustomRecord) {
  // What is reported when both forms refuse the value. The separate reasons are not kept, so one
  // text covers a number, a missing key and an extra key alike.
  const std::string untagged = "data did not match any variant of untagged enum TransformConfig";
  // YAML text places the failure at the value.
  const std::string at_value = "to_csv: " + untagged + " at line 1 column 9";
  // The outcome is a short description so that values, absence and errors can share one table. The
  // loop below turns each result into the same form.
  struct Row {
    From source;
    const char* value;
    const char* outcome;  // "direct <text>", "custom <key> <json_path>", "absent" or a message
  };
  // The value is buffered with its YAML kinds, so 5 matches neither form, although `extract_value:
  // 5` is accepted from YAML text. Integer keys stand for positions: 0 is `key` and 1 is
  // `json_path`, which is why 2 is refused. The pointers from `c_str` stay valid because both
  // strings are constant and outlive the table. A repeated `json_path` passes as a JSON value,
  // where one entry is left after parsing, but fails from JSON text, which is reported at column
  // 59, the value's closing brace.
  const Row rows[] = {
      {From::YamlText, "$", "direct $"},
      {From::YamlText, "''", "direct "},
      {From::YamlText, "'5'", "direct 5"},
      {From::YamlText, "{json_path: $, key: rows}", "custom rows $"},
      {From::YamlText, "[csv, $]", "custom csv $"},
      {From::YamlText, "{0: csv, 1: $}", "custom csv $"},
      {From::YamlText, "{1: $, key: csv}", "custom csv $"},
      {From::YamlText, "", "absent"},
      {From::YamlText, "~", "absent"},
      {From::YamlText, "!!null null", "absent"},
      {From::YamlText, "5", at_value.c_str()},
      {From::YamlText, "true", at_value.c_str()},
      {From::YamlText, "{json_path: $}", at_value.c_str()},
      {From::YamlText, "{json_path: $, key: csv, sep: ';'}", at_value.c_str()},
      {From::YamlText, "{json_path: $, key: 5}", at_value.c_str()},
      {From::YamlText, "{0: csv, 2: $}", at_value.c_str()},
      {From::YamlText, "[csv]", at_value.c_str()},
      {From::YamlText, "[csv, $, x]", at_value.c_str()},
      {From::YamlText, "!t x",
       "to_csv: untagged and internally tagged enums do not support enum input at line 1 column 9"},
      {From::YamlText, "!!null x",
       "to_csv: invalid value: string \"x\", expected null at line 1 column 9"},
      {From::YamlTree, "x", "direct x"},
      {From::YamlTree, "[csv, $]", "custom csv $"},
      {From::YamlTree, "{0: csv, 1: $}", "custom csv $"},
      {From::YamlTree, "~", "absent"},
      {From::YamlTree, "5", untagged.c_str()},
      {From::YamlTree, "!t x", "untagged and internally tagged enums do not support enum input"},
      {From::JsonValue, R"("$")", "direct $"},
      {From::JsonValue, R"("5")", "direct 5"},
      {From::JsonValue, R"({"key": "rows", "json_path": "$"})", "custom rows $"},
      {From::JsonValue, R"(["csv", "$"])", "custom csv $"},
      {From::JsonValue, "null", "absent"},
      {From::JsonValue, "5", untagged.c_str()},
      {From::JsonValue, "true", untagged.c_str()},
      {From::JsonValue, R"({"json_path": "$", "json_path": "$", "key": "k"})", "custom k $"},
      {From::JsonText, R"({"json_path": "$", "json_path": "$", "key": "k"})",
       "data did not match any variant of untagged enum TransformConfig at line 1 column 59"},
      {From::JsonText, R"(["csv", "$"])", "custom csv $"},
      {From::JsonText, "null", "absent"},
  };
  // Each row is read as part of a whole step, because absence can only be seen on the member and
  // not when reading the value alone.
  for (const auto& row : rows) {
    std::string text;
    // The row holds just the value, and the step is wrapped around it in the syntax of its source.
    // An empty value becomes "to_csv: " with nothing behind it. The value starts in column 9, as
    // the YAML messages expect.
    if (is_yaml(row.source)) {
      text = std::string("to_csv: ") + row.value + "\n";
    } else {
      text = std::string(R"({"to_csv": )") + row.value + "}";
    }
    auto step = read_as<Transform>(row.source, text);
    std::string got;
    // The order of the tests matters: the step must exist before its member is looked at, and the
    // member must be present before its variant is opened.
    if (!step.value) {
      got = step.error;
    } else if (!step.value->to_csv) {
      // Null in any spelling ends here, since the member is left without a value before either
      // form is tried.
      got = "absent";
    } else if (auto* direct = std::get_if<std::string>(&*step.value->to_csv)) {
      got = "direct " + *direct;
    } else {
      // Reached only when the value is not a text. `std::get` throws if the variant holds
      // something other than the custom record, so a further alternative could not pass unnoticed
      // through this branch.
      const auto& custom = std::get<CustomTransform>(*step.value->to_csv);
      got = "custom " + custom.key + " " + custom.json_path;
    }
    // The composed text is streamed along with the source name, because many rows share a value
    // and differ only in where it is read from.
    EXPECT_EQ(got, row.outcome) << name_of(row.source) << ": " << text;
  }

  // The eleven text-conversion keys all take the same value.
  const char* keys[] = {
      "b64_encode",   "yaml_to_json", "json_to_yaml",         "parse_xml",  "parse_csv",
      "to_csv",       "encode_uri",   "encode_uri_component", "decode_uri", "decode_uri_component",
      "generate_slug"};
  // Two probes per key are enough to show that it takes the same value type: a sequence is read as
  // the custom record, and a number gives the shared message.
  for (const char* key : keys) {
    auto ok = read_as<Transform>(From::YamlTree, std::string(key) + ": [k, $]\n");
    EXPECT_TRUE(ok.value) << key << ": " << ok.error;
    EXPECT_EQ(read_as<Transform>(From::YamlTree, std::string(key) + ": 1\n").text(), untagged)
        << key;
  }
}

// ---------------------------------------------------------------------------------------------
// TransformExtractArray lets unknown keys pass (their values unread); every other record refuses
// them.

TEST(TransformExtractArrayReading, UnknownKeysAreSkippedUnread) {
  // Four entries are unknown here: `limit`, `From`, `nested` and the integer key `1`. The nested
  // one holds a null and a tagged value, which would cause trouble in other places if it were
  // read. The known key `dedupe` comes last, so the reader must find its way again after each
  // skipped value.
  const char* yaml_doc =
      "limit: 5\nfrom: items\nFrom: ignored\nnested: {a: [1, {b: ~}], c: !t x}\n"
      "1: one\ndedupe: true\n";
  // `limit` appears twice, the second time with another kind of value. Repeating an unknown key is
  // no error, in contrast to a repeated `from`, which a row further down refuses.
  const char* json_doc =
      R"({"limit": 5, "from": "items", "From": "ignored", "nested": {"a": [1, {"b": null}]},
          "limit": [], "dedupe": true})";
  // The YAML tree is left out because the document has the key `1`, and the tree refuses keys that
  // are not strings even when they would be skipped.
  for (From s : {From::YamlText, From::JsonValue, From::JsonText}) {
    auto out = read_as<TransformExtractArray>(s, is_yaml(s) ? yaml_doc : json_doc);
    ASSERT_TRUE(out.value) << name_of(s) << ": " << out.error;
    // `From` comes after `from` in both documents, so matching without regard to case would show
    // up here as "ignored".
    EXPECT_EQ(out.value->from, "items");
    EXPECT_EQ(out.value->dedupe, true);
    // Members that the document does not name stay without a value; skipping unknown keys does not
    // fill them in.
    EXPECT_FALSE(out.value->paths.has_value());
    EXPECT_FALSE(out.value->flatten.has_value());
  }

  // Leniency covers only the names of keys. Their kind, the values of known keys, and the length
  // of the sequence form are checked as in other records. For five nulls in JSON text, the first
  // four with their bracket and commas fill 21 columns, so the surplus element is reported at 22.
  expect_cases<TransformExtractArray>({
      {From::YamlTree, "limit: 5\nnested: !t {a: [1]}\nfrom: items\n", "ok"},
      // A key must still be a key: the tree refuses keys that are not strings, even unknown ones.
      {From::YamlTree, "1: one\n", "invalid type: integer `1`, expected field identifier"},
      {From::YamlText, "[a]: b\n", "invalid type: sequence, expected field identifier"},
      // The record's own keys are still read strictly.
      {From::JsonText, R"({"from": "a", "from": "b"})",
       "duplicate field `from` at line 1 column 20"},
      {From::JsonValue, R"({"dedupe": 1})", "invalid type: integer `1`, expected a boolean"},
      {From::JsonValue, R"({"paths": ["a", 1]})", "invalid type: integer `1`, expected a string"},
      {From::YamlText, "paths: [a, 1]\n", "ok"},
      {From::YamlText, "[a]\n", "invalid type: sequence, expected struct TransformExtractArray"},
      {From::YamlTree, "[a]\n", "invalid type: sequence, expected struct TransformExtractArray"},
      {From::JsonValue, nulls(4), "ok"},
      {From::JsonValue, nulls(3),
       "invalid length 3, expected struct TransformExtractArray with 4 elements"},
      {From::JsonValue, nulls(5), "invalid length 5, expected fewer elements in array"},
      {From::JsonText, nulls(5), "trailing characters at line 1 column 22"},
  });

  // The neighbouring flatten record refuses the same kind of key.
  expect_cases<TransformFlatten>({
      {From::YamlText, "key_separator: .\ndepth: 2\n",
       "unknown field `depth`, expected one of `key_separator`, `prefix`, `target` at line 2 "
       "column 1"},
      {From::JsonValue, R"({"depth": 2})",
       "unknown field `depth`, expected one of `key_separator`, `prefix`, `target`"},
      {From::YamlText, "key_separator: ~\n", "ok"},
      {From::JsonValue, R"({"key_separator": null})", "invalid type: null, expected a string"},
  });
  // Through a step, an array extraction with nothing but unknown keys is a record with nothing set.
  auto step = read_as<Transform>(From::YamlText, "extract_array: {limit: 5}\n");
  ASSERT_TRUE(step.value) << step.error;
  // The member is present and equal to a default record, which is not the same as absent: the step
  // still holds an array extraction, one with nothing set.
  EXPECT_EQ(step.value->extract_array, TransformExtractArray{});
}

// ---------------------------------------------------------------------------------------------
// Settings records: what each source makes of the same text.

TEST(TransformSettings, TextsNullsAndNumbersBySource) {
  // From YAML text a required text accepts a number and even `~`, while the tree insists on a
  // string. A repeated key in YAML text has its own wording, "duplicate entry with key", unlike
  // the "duplicate field" seen from JSON text. In the positional row the record has five members,
  // so the sixth element, at column 24, is the first one too many.
  expect_cases<HmacSign>({
      {From::YamlText, "key: k\ndata: 42\nsecret: ~\nalgorithm: ~\n", "ok"},
      {From::YamlTree, "key: k\ndata: 42\nsecret: s\n",
       "invalid type: integer `42`, expected a string"},
      {From::YamlText, "key: k\ndata: d\n", "missing field `secret`"},
      {From::YamlText, "Secret: s\n",
       "unknown field `Secret`, expected one of `key`, `data`, `secret`, `algorithm`, `encoding`"},
      {From::YamlText, "key: a\nkey: b\n", "duplicate entry with key \"key\""},
      {From::JsonText, R"(["k","d","s",null,null,"x"])", "trailing characters at line 1 column 24"},
      {From::JsonValue, R"("k")", "invalid type: string \"k\", expected struct HmacSign"},
  });
  // `data:` with nothing after it satisfies a required text from YAML text only; the tree meets a
  // unit value and JSON a null, and both refuse it. An empty quoted text is still a string and not
  // an empty record. For a document with only the `---` marker, the missing key is placed on the
  // line after it.
  expect_cases<EncryptValue>({
      {From::YamlText, "key: k\ndata:\nsecret_key: s\nnonce: n\n", "ok"},
      {From::YamlTree, "key: k\ndata:\nsecret_key: s\nnonce: n\n",
       "invalid type: unit value, expected a string"},
      {From::JsonValue, R"({"key":"k","data":null,"secret_key":"s","nonce":"n"})",
       "invalid type: null, expected a string"},
      {From::YamlText, "''\n", "invalid type: string \"\", expected struct EncryptValue"},
      {From::YamlText, "---\n", "missing field `key` at line 2 column 1"},
      {From::YamlText, "[k, d, s, n]\n", "invalid type: sequence, expected struct EncryptValue"},
  });
  const std::string totp = "secret: s\nkey: k\n";
  // 4294967295 is the largest u32, and one more is out of range from YAML text and tree alike. A
  // negative number is where they part: YAML text calls -1 an invalid type, the tree an invalid
  // value.
  expect_cases<TransformTotp>({
      {From::YamlText, totp + "digits: 4294967295\nperiod: 0\n", "ok"},
      {From::YamlText, totp + "digits: 4294967296\n",
       "digits: invalid value: integer `4294967296`, expected u32 at line 3 column 9"},
      {From::YamlTree, totp + "digits: 4294967296\n",
       "invalid value: integer `4294967296`, expected u32"},
      {From::YamlText, totp + "digits: -1\n",
       "digits: invalid type: integer `-1`, expected u32 at line 3 column 9"},
      {From::YamlTree, totp + "digits: -1\n", "invalid value: integer `-1`, expected u32"},
      {From::YamlText, totp + "digits: 6.5\n",
       "digits: invalid type: floating point `6.5`, expected u32 at line 3 column 9"},
      {From::YamlText, totp + "period: -1\n",
       "period: invalid type: integer `-1`, expected u64 at line 3 column 9"},
      {From::JsonValue, R"({"secret":"s","key":"k","period":-1})",
       "invalid value: integer `-1`, expected u64"},
      {From::YamlText, "key: k\nskew: 1\n",
       "unknown field `skew`, expected one of `secret`, `key`, `encoding`, `digits`, `period`, "
       "`algorithm` at line 2 column 1"},
  });
  // `eval_type` can be given as a bare word, as a YAML tag, or as a map with a single key whose
  // value is null. An empty map, or an entry with a value such as 1, is refused. `decimal_places`
  // is signed, so -1 reads without complaint. `expressions:` left blank in YAML text is an empty
  // map, which satisfies the required key.
  expect_cases<TransformMath>({
      {From::YamlText, "expressions:\neval_type: !int\n", "ok"},
      {From::YamlTree, "expressions: {}\neval_type: !bool\n", "ok"},
      {From::YamlText, "expressions: {}\neval_type: {float: ~}\n", "ok"},
      {From::JsonText, R"({"expressions": {}, "eval_type": {"string": null}})", "ok"},
      {From::YamlText, "expressions: {}\neval_type: Int\n",
       "eval_type: unknown variant `Int`, expected one of `int`, `float`, `string`, `bool` at line "
       "2 column 12"},
      {From::YamlText, "expressions: {}\neval_type: [int]\n",
       "eval_type: invalid type: sequence, expected a YAML tag starting with '!' at line 2 column "
       "12"},
      {From::JsonValue, R"({"expressions": {}, "eval_type": 5})",
       "invalid type: integer `5`, expected string or map"},
      {From::JsonText, R"({"expressions": {}, "eval_type": 5})",
       "expected value at line 1 column 34"},
      {From::JsonValue, R"({"expressions": {}, "eval_type": {}})",
       "invalid value: map, expected map with a single key"},
      {From::JsonValue, R"({"expressions": {}, "eval_type": {"int": 1}})",
       "invalid type: integer `1`, expected unit"},
      {From::YamlText, "expressions: {}\ndecimal_places: -1\n", "ok"},
      {From::YamlText, "expressions: {}\ndecimal_places: 2.5\n",
       "decimal_places: invalid type: floating point `2.5`, expected i64 at line 2 column 17"},
      {From::YamlTree, "expressions: {a: 1}\n", "invalid type: integer `1`, expected a string"},
      {From::JsonValue, R"({"expressions": {}, "to_string": 1})",
       "invalid type: integer `1`, expected a boolean"},
      {From::JsonValue, R"([null, {"t": "a * 2"}, null, null])",
       "invalid length 4, expected struct TransformMath with 5 elements"},
  });
  // Repeats one name inside `expressions` to show that this map follows the later-entry rule too.
  // The expressions are only read as texts here; nothing is evaluated.
  auto math =
      read_as<TransformMath>(From::JsonText, R"({"expressions": {"total": "a", "total": "b"}})");
  ASSERT_TRUE(math.value) << math.error;
  EXPECT_EQ(math.value->expressions.at("total"), "b");

  // Unquoted yes, OFF and n are booleans to YAML text, and an explicit `!!bool` tag makes even a
  // block text one. Quotes turn the word into a string, which is refused. The lists show the usual
  // split: YAML text takes 1 and true as texts, while the tree wants strings.
  expect_cases<TransformAggregate>({
      {From::YamlText, "count: yes\n", "ok"},
      {From::YamlText, "count: OFF\nsum: []\n", "ok"},
      {From::YamlText, "count: !!bool |-\n  On\n", "ok"},
      {From::YamlText, "count: 'true'\n",
       "count: invalid type: string \"true\", expected a boolean at line 1 column 8"},
      {From::YamlText, "count: 1\n",
       "count: invalid type: integer `1`, expected a boolean at line 1 column 8"},
      {From::YamlTree, "count: !t\n", "invalid type: unit value, expected a boolean"},
      {From::JsonValue, R"({"count": "true"})",
       "invalid type: string \"true\", expected a boolean"},
      {From::YamlText, "sum: [1, true]\n", "ok"},
      {From::YamlTree, "sum: [1, true]\n", "invalid type: integer `1`, expected a string"},
      {From::YamlText, "sum: amount\n",
       "sum: invalid type: string \"amount\", expected a sequence at line 1 column 6"},
      {From::YamlText, "avg: [[a]]\n",
       "avg[0]: invalid type: sequence, expected a string at line 1 column 7"},
      {From::YamlText, "''\n", "invalid type: string \"\", expected struct TransformAggregate"},
      {From::JsonValue, "7", "invalid type: integer `7`, expected struct TransformAggregate"},
  });
  // Puts an empty list, a written null and a blank side by side, so that the three can be told
  // apart in the record and not only by whether the read succeeds.
  auto aggregate = read_as<TransformAggregate>(From::YamlText, "sum: []\navg: ~\nmin:\ncount: n\n");
  ASSERT_TRUE(aggregate.value) << aggregate.error;
  // An empty list is a present value. The next check shows that both null spellings leave the
  // member absent, so code that uses the record can tell "no columns" from "not asked for".
  EXPECT_TRUE(aggregate.value->sum && aggregate.value->sum->empty());
  EXPECT_FALSE(aggregate.value->avg || aggregate.value->min);
  // The plain letter `n` is read as false, so the member is present and false, not absent.
  EXPECT_EQ(aggregate.value->count, false);

  // Even the word null serves as a text for a required key when it comes from YAML text. The tree
  // has already made it a null and reports a unit value instead.
  expect_cases<TransformReplaceValues>({
      {From::YamlText, "target_value: null\nfind_str: 0\nvalues: [1, true]\n", "ok"},
      {From::YamlTree, "target_value: null\n", "invalid type: unit value, expected a string"},
      {From::YamlTree, "target_value: t\nfind_str: 0\n",
       "invalid type: integer `0`, expected a string"},
      {From::YamlText, "{}\n", "missing field `target_value`"},
  });
  // The length fills the whole unsigned 64-bit range up to 2^64 - 1; reading sets no practical
  // limit. A negative length is a wrong kind from YAML text but out of range from JSON.
  expect_cases<TransformPasswordGen>({
      {From::YamlText, "key: 123\nlength: 18446744073709551615\n", "ok"},
      {From::YamlText, "key: k\nlength: -1\n",
       "length: invalid type: integer `-1`, expected usize at line 2 column 9"},
      {From::JsonValue, R"({"key":"k","length":-1})",
       "invalid value: integer `-1`, expected usize"},
      {From::JsonValue, R"({"key":"k","length":8.5})",
       "invalid type: floating point `8.5`, expected usize"},
      {From::YamlText, "length: 5\n", "missing field `key`"},
  });
  // The sheet name 2024 is a text although it looks like a number, and `limit` takes hexadecimal
  // from YAML text. From the tree the same sheet name has to be quoted.
  expect_cases<TransformParseXlsx>({
      {From::YamlText, "value: file\nkey: rows\nsheet: 2024\nlimit: 0x10\n", "ok"},
      {From::YamlTree, "value: file\nkey: rows\nsheet: 2024\n",
       "invalid type: integer `2024`, expected a string"},
      {From::JsonValue, R"({"value":"f","key":"r","Sheet":"x"})",
       "unknown field `Sheet`, expected one of `value`, `key`, `sheet`, `headers`, `limit`, "
       "`encoding`"},
      {From::JsonValue, R"({"key":"r","zz":1})",
       "unknown field `zz`, expected one of `value`, `key`, `sheet`, `headers`, `limit`, "
       "`encoding`"},
  });
  // A null document in the tree acts as a record without entries, so the first required key is
  // reported as missing and not a wrong type. In the last row both required keys are present,
  // which leaves the unknown one as the only fault.
  expect_cases<AddJWT>({
      {From::YamlText, "key: k\nsecret: s\nexp: ~\ndata:\n", "ok"},
      {From::YamlText, "key: k\nexp: 1h\n", "missing field `secret`"},
      {From::YamlTree, "~\n", "missing field `key`"},
      {From::YamlText, "key: k\nsecret: s\ndata: {}\nexpires: 1h\n",
       "unknown field `expires`, expected one of `key`, `secret`, `exp`, `data` at line 4 column "
       "1"},
  });
  // Reads the first row's text again, because the table only shows that it is accepted and not
  // what the two nulls turned into.
  auto jwt = read_as<AddJWT>(From::YamlText, "key: k\nsecret: s\nexp: ~\ndata:\n");
  ASSERT_TRUE(jwt.value);
  EXPECT_FALSE(jwt.value->exp.has_value());
  // The two members differ: `exp` is optional and ends up absent, while `data` is a free JSON
  // value and holds null itself.
  EXPECT_TRUE(jwt.value->data.is_null());

  // 65535 is the largest u16 and 65536 the first refused. This record gives -1 the same "invalid
  // value" wording from YAML text as from JSON, unlike the password length above, so the two must
  // not be given one shared expectation.
  expect_cases<GenerateBytes>({
      {From::YamlText, "key: k\nlength: 65535\n", "ok"},
      {From::YamlText, "key: k\nlength: 65536\n",
       "length: invalid value: integer `65536`, expected u16 at line 2 column 9"},
      {From::JsonValue, R"({"key":"k","length":-1})", "invalid value: integer `-1`, expected u16"},
      // A negative number for an unsigned key is out of range, from YAML text as from JSON.
      {From::YamlText, "key: k\nlength: -1\n",
       "length: invalid value: integer `-1`, expected u16 at line 2 column 9"},
  });
  // A blank `conditions` is an empty map from both YAML sources, whereas JSON null is refused. A
  // condition that is itself null reads as one with nothing set. The key `1` is a text to YAML
  // text but an integer to the tree. In the `age` row the number follows 18 characters, hence
  // column 19.
  expect_cases<TransformFilterSearch>({
      {From::YamlText, "conditions:\n", "ok"},
      {From::YamlTree, "conditions:\n", "ok"},
      {From::YamlTree, "conditions: {a: ~}\n", "ok"},
      {From::YamlText, "conditions: {1: {}}\n", "ok"},
      {From::YamlTree, "conditions: {1: {}}\n", "invalid type: integer `1`, expected a string"},
      {From::JsonValue, R"({"conditions": null})", "invalid type: null, expected a map"},
      {From::YamlText, "conditions: {age: 18}\n",
       "conditions.age: invalid type: integer `18`, expected struct Test at line 1 column 19"},
      {From::YamlText, "target: x\nconditions: {}\nlimit: 1\n",
       "unknown field `limit`, expected `target` or `conditions` at line 3 column 1"},
  });
  // Gives the two entries of one name different members, so that replacing the earlier condition
  // can be told from merging both into one.
  auto kept = read_as<TransformFilterSearch>(
      From::JsonText, R"({"conditions": {"a": {"is_null": true}, "a": {"is_empty": true}}})");
  ASSERT_TRUE(kept.value) << kept.error;
  EXPECT_EQ(kept.value->conditions.at("a").is_empty, true);
  // The flag from the first entry is gone, which shows that the later condition replaced the whole
  // record. Had they been merged, both members would be set.
  EXPECT_FALSE(kept.value->conditions.at("a").is_null.has_value());

  // Taking any scalar as a text does not work in reverse: the quoted '3600' stays a string and is
  // refused as a number. The positional row has ten elements and passes with null in the first and
  // last places, so both of those members are optional.
  expect_cases<S3GeneratePresignedURL>({
      {From::YamlText, "file_key: f\nendpoint: e\n", "missing field `bucket`"},
      {From::YamlText,
       "bucket: b\nfile_key: f\nexpiration_secs: '3600'\nendpoint: e\nregion: r\naccess_key_id: a\n"
       "secret_access_key: s\nkey: k\n",
       "expiration_secs: invalid type: string \"3600\", expected u64 at line 3 column 18"},
      {From::JsonText, R"([null,"b","f",60,"e","r","a","s","url",null])", "ok"},
  });
}

// The words of MathEvalType and DataType are compared byte for byte; YAML text takes any scalar
// as its word.
TEST(TransformSettings, WordEnumerations) {
  // Kept apart from the words of the other enumeration below, because each message lists only the
  // words of its own type, in declared order.
  const std::string math_words = "expected one of `int`, `float`, `string`, `bool`";
  const std::string data_words = "expected one of `text`, `json`, `ndjson`, `csv`, `xml`";
  // `expected` is an owning string because the rows build it from the shared word list when the
  // table is made.
  struct Row {
    From source;
    const char* text;
    std::string expected;
  };
  // `Int` and `integer` show that neither letter case nor a longer form is accepted. A plain 5 is
  // taken as the word "5" and fails as an unknown variant, not as a wrong type. JSON text reports
  // the column of the closing quote, 8 for "double" with its quotes.
  const Row math[] = {
      {From::YamlText, "int", "ok"},
      {From::YamlText, "bool", "ok"},
      {From::JsonValue, "\"float\"", "ok"},
      {From::YamlText, "Int", "unknown variant `Int`, " + math_words},
      {From::YamlText, "integer", "unknown variant `integer`, " + math_words},
      {From::JsonText, "\"double\"",
       "unknown variant `double`, " + math_words + " at line 1 column 8"},
      {From::YamlText, "5", "unknown variant `5`, " + math_words},
  };
  for (const auto& row : math) {
    EXPECT_EQ(read_as<MathEvalType>(row.source, row.text).text(), row.expected) << row.text;
  }
  // The same checks for the data kinds. A common alternative name such as `jsonl` is not mapped to
  // `ndjson`, so configurations have to use the declared word.
  const Row data[] = {
      {From::YamlText, "ndjson", "ok"},
      {From::JsonValue, "\"xml\"", "ok"},
      {From::YamlText, "NDJSON", "unknown variant `NDJSON`, " + data_words},
      {From::YamlTree, "jsonl", "unknown variant `jsonl`, " + data_words},
      {From::JsonValue, "\"yaml\"", "unknown variant `yaml`, " + data_words},
  };
  for (const auto& row : data) {
    EXPECT_EQ(read_as<DataType>(row.source, row.text).text(), row.expected) << row.text;
  }
}

// A text-conversion value whose forms all fail is reported at that value, deep in a step list.
TEST(TransformStep, FailedConversionValueIsPlacedAtItsValue) {
  using Steps = std::vector<Transform>;
  // The same message as for a value near the root; the rows below check only that the right path
  // and position are added around it.
  const std::string untagged = "data did not match any variant of untagged enum TransformConfig";
  expect_cases<Steps>({
      {From::YamlText, "- extract_value: a\n- to_csv: 5\n",
       "[1].to_csv: " + untagged + " at line 2 column 11"},
      {From::TrackedJson, R"([{}, {"nested_transforms": {"a": [{"to_csv": 5}]}}])",
       untagged + " @[1].nested_transforms.a[0].to_csv"},
  });
}

// YAML text reads the counts, widths and places of the transform settings into 64 bits of the
// key's signedness first: a number those bits cannot hold is a value of the wrong kind there,
// while JSON and a YAML value tree call it a value out of range; a number that fits 64 bits but
// not the key's own width is out of range from every source. Other records (generate_bytes'
// length among them, above) call every such number out of range.
TEST(TransformSettings, YamlTextReadsCountsInSixtyFourBitsFirst) {
  const std::string totp = "secret: s\nkey: k\n";
  const std::string compress = "value: v\nkey: k\n";
  // 9223372036854775808 is 2^63, one above the largest signed 64-bit number, so YAML text calls it
  // a wrong kind and JSON an out-of-range value. The lower end, -2^63, still fits and is accepted.
  expect_cases<TransformMath>({
      {From::YamlText, "expressions: {}\ndecimal_places: 9223372036854775808\n",
       "decimal_places: invalid type: integer `9223372036854775808`, expected i64 at line 2 "
       "column 17"},
      {From::YamlText, "expressions: {}\ndecimal_places: -9223372036854775808\n", "ok"},
      {From::JsonValue, R"({"expressions": {}, "decimal_places": 9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
  });
  // Both steps can be seen on a 32-bit key. -1 does not fit unsigned 64 bits and fails in the
  // first step as an invalid type. 4294967296 is 2^32: it passes the first step, then fails the
  // narrower width as an invalid value. 4294967295 passes both.
  expect_cases<TransformCompress>({
      {From::YamlText, compress + "level: -1\n",
       "level: invalid type: integer `-1`, expected u32 at line 3 column 8"},
      {From::YamlText, compress + "level: 4294967296\n",
       "level: invalid value: integer `4294967296`, expected u32 at line 3 column 8"},
      {From::YamlText, compress + "level: 4294967295\n", "ok"},
      {From::YamlTree, compress + "level: -1\n", "invalid value: integer `-1`, expected u32"},
      {From::JsonValue, R"({"value": "v", "key": "k", "level": -1})",
       "invalid value: integer `-1`, expected u32"},
  });
  // An explicit plus sign is part of a valid number for an unsigned key; only the minus sign leads
  // to a refusal.
  expect_cases<TransformTotp>({
      {From::YamlText, totp + "digits: +6\n", "ok"},
  });
}

// An unsigned count has no minus sign: `-0` is refused at load as a value of the wrong kind, not
// read as 0 to fail when the step runs; `+0` and `0` are 0.
TEST(TransformSettings, AnUnsignedCountRefusesMinusZero) {
  const std::string totp = "secret: s\nkey: k\n";
  const std::string compress = "value: v\nkey: k\n";
  // The message shows `0` and not `-0`, because the sign is no longer there when the number is
  // printed. Someone looking for the cause has to go by the column, which points at the signed
  // text.
  expect_cases<Transform>({
      {From::YamlText, "return_row: -0\n",
       "return_row: invalid type: integer `0`, expected usize at line 1 column 13"},
      {From::YamlText, "return_row: +0\n", "ok"},
  });
  expect_cases<TransformPasswordGen>({
      {From::YamlText, "key: k\nlength: -0\n",
       "length: invalid type: integer `0`, expected usize at line 2 column 9"},
      {From::YamlText, "key: k\nlength: 0\n", "ok"},
  });
  // The hexadecimal form -0x0 is refused in the same way, so the sign matters whatever the base,
  // and this holds for the 32-bit and the 64-bit key alike.
  expect_cases<TransformTotp>({
      {From::YamlText, totp + "digits: -0\n",
       "digits: invalid type: integer `0`, expected u32 at line 3 column 9"},
      {From::YamlText, totp + "period: -0x0\n",
       "period: invalid type: integer `0`, expected u64 at line 3 column 9"},
  });
  expect_cases<TransformCompress>({
      {From::YamlText, compress + "level: -0\n",
       "level: invalid type: integer `0`, expected u32 at line 3 column 8"},
  });
  // The counterpart for a signed key: `decimal_places` may be negative, so a minus sign before
  // zero is nothing unusual and the value reads.
  expect_cases<TransformMath>({
      {From::YamlText, "expressions: {}\ndecimal_places: -0\n", "ok"},
  });
}

}  // namespace
}  // namespace corvane::config
