// Assertions read from every configuration source: the 74-key test record (also from buffered
// content, with keys by position and the 74-element sequence form), the assertion block, and the
// option records of the checks, with the untagged choices ValueType and ContainOptions.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "config/types/assert.hpp"
#include "config/types/test.hpp"
#include "readers_transforms_sources.hpp"

namespace corvane::config {
namespace {

using namespace test_sources;

// Inside a test body `Test` names the test fixture's base class.
using Assertion = config::Test;

// The 75 accepted keys of a test, the alias right after its field's key.
constexpr std::string_view kTestKeys =
    "expected one of `name`, `description`, `value`, `action`, `action_value`, `custom_value`, "
    "`jq`, `pointer`, `http_code_on_error`, `success_message`, `error_message`, `hide_errors`, "
    "`http_response`, `case_insensitive`, `is_equal_to`, `is_not_equal_to`, `is_less_than`, "
    "`is_less_than_or_equal_to`, `is_greater_than`, `is_greater_than_or_equal_to`, `starts_with`, "
    "`not_starts_with`, `ends_with`, `not_ends_with`, `contains_text`, `contains_number`, "
    "`contains_upper`, `contains_lower`, `contains_special`, `contains`, `contains_value`, `like`, "
    "`ilike`, `not_contains`, `regex`, `is_not_null`, `is_not_empty`, `is_null`, `is_uuid`, "
    "`is_array`, `is_empty`, `is_string`, `is_number`, `is_boolean`, `is_object`, `is_in`, "
    "`not_in`, `is_between`, `data_type`, `is_before`, `is_after`, `is_on_or_before`, "
    "`is_on_or_after`, `is_same_time_as`, `is_not_same_time_as`, `is_date`, `not_regex`, "
    "`not_like`, `not_ilike`, `is_email`, `is_url`, `is_ip`, `is_valid_jwt`, `is_valid_hmac`, "
    "`is_valid_totp`, `is_authorization`, `result_key`, `expression`, `compare_value`, "
    "`bcrypt_verify`, `verify_bcrypt`, `verify_signature`, `verify_schema`, `semver_matches`, "
    "`size_limit`";

std::string unknown_test_key(std::string_view key) {
  return "unknown field `" + std::string(key) + "`, " + std::string(kTestKeys);
}

bool no_slot_filled(const Assertion& t) {
  return !t.compiled_regex && !t.compiled_like && !t.compiled_ilike && !t.compiled_not_like &&
         !t.compiled_not_ilike && !t.compiled_not_regex;
}

// ---------------------------------------------------------------------------------------------
// The test record

// Buffered content may name a field by its position and give the whole record as a sequence of
// its 74 values; YAML buffered by an untagged choice follows the same rules.
TEST(TestRecord, BufferedContentKeysByPositionAndSequenceForm) {
  const std::string seq_of_74 = nulls(74, 58, "true");  // position 58 is is_email
  expect_cases<Assertion>({
      {From::YamlContent, "5: x\n29: admin\n73: 1 MB\n", "ok"},
      {From::YamlContent, "74: x\n",
       "invalid value: integer `74`, expected field index 0 <= i < 74"},
      {From::YamlContent, "5: x\ncustom_value: y\n", "duplicate field `custom_value`"},
      {From::YamlContent, "contains_value: a\n29: b\n", "duplicate field `contains`"},
      {From::YamlContent, "true: x\n", "invalid type: boolean `true`, expected field identifier"},
      // JSON member names are always text: "5" is a key like any other.
      {From::Content, R"({"5": "x"})", unknown_test_key("5")},
      {From::YamlContent, seq_of_74, "ok"},
      {From::Content, seq_of_74, "ok"},
      {From::YamlContent, nulls(73), "invalid length 73, expected struct Test with 74 elements"},
      {From::YamlContent, "[]", "invalid length 0, expected struct Test with 74 elements"},
      {From::YamlContent, nulls(75), "invalid length 75, expected 74 elements in sequence"},
      {From::YamlContent, "x", "invalid type: string \"x\", expected struct Test"},
      // The sequence form from the JSON sources; YAML read directly takes mappings only.
      {From::JsonValue, seq_of_74, "ok"},
      {From::JsonText, seq_of_74, "ok"},
      {From::JsonValue, nulls(73), "invalid length 73, expected struct Test with 74 elements"},
      {From::JsonValue, nulls(75), "invalid length 75, expected fewer elements in array"},
      {From::YamlText, seq_of_74, "invalid type: sequence, expected struct Test"},
      {From::YamlTree, seq_of_74, "invalid type: sequence, expected struct Test"},
  });

  auto by_position = read_as<Assertion>(From::YamlContent, "5: x\n29: admin\n73: 1 MB\n");
  ASSERT_TRUE(by_position.value);
  EXPECT_EQ(by_position.value->custom_value, "x");
  EXPECT_EQ(std::get<boost::json::value>(*by_position.value->contains),
            boost::json::value("admin"));
  EXPECT_EQ(by_position.value->size_limit, "1 MB");
  for (From s : {From::YamlContent, From::JsonText}) {
    auto test = read_as<Assertion>(s, seq_of_74);
    ASSERT_TRUE(test.value) << name_of(s);
    Assertion expected;
    expected.is_email = true;
    EXPECT_EQ(*test.value, expected) << name_of(s);
  }
  // Each value of the sequence is read by its field's kind.
  EXPECT_EQ(read_as<Assertion>(From::YamlContent, nulls(74, 8, "70000")).text(),
            "invalid value: integer `70000`, expected u16");
  EXPECT_EQ(read_as<Assertion>(From::YamlContent, nulls(74, 0, "5")).text(),
            "invalid type: integer `5`, expected a string");
}

// A YAML configuration reaches buffered content through the validate test of a schema leaf: keys
// by position and the sequence form work there, and a failure shows as the choice's own message.
TEST(TestRecord, ValidateOfASchemaLeafIsReadFromBufferedContent) {
  auto leaf_test = [](std::string_view validate) -> std::string {
    auto test = read_as<Assertion>(
        From::YamlText, "verify_schema:\n  structure:\n    email: {data_type: String, validate: " +
                            std::string(validate) + "}\n");
    if (!test.value) return test.error;
    const auto& nested = *std::get<Box<ValueTypeMap>>(test.value->verify_schema->structure);
    const auto& leaf = std::get<FieldType>(nested.at("email"));
    if (!leaf.validate) return "no validate";
    const Assertion& inner = **leaf.validate;
    if (!no_slot_filled(inner)) return "slot filled";
    return inner.is_email == true ? "is_email" : "other";
  };
  EXPECT_EQ(leaf_test("{is_email: true}"), "is_email");
  EXPECT_EQ(leaf_test("{58: true}"), "is_email");
  EXPECT_EQ(leaf_test(nulls(74, 58, "true")), "is_email");
  EXPECT_EQ(leaf_test("~"), "no validate");
  const std::string no_match =
      "verify_schema.structure: data did not match any variant of untagged enum ValueType at line "
      "3 column 5";
  EXPECT_EQ(leaf_test("{74: true}"), no_match);
  EXPECT_EQ(leaf_test(nulls(73)), no_match);
  EXPECT_EQ(leaf_test("{is_emial: true}"), no_match);
}

TEST(TestRecord, KeysValuesAndShapesOnEverySource) {
  expect_cases<Assertion>({
      // `contains_value` is a second name of `contains`: one field, which a mapping gives once.
      {From::YamlText, "contains_value: admin\n", "ok"},
      {From::YamlText, "contains: a\ncontains_value: b\n", "duplicate field `contains`"},
      {From::YamlTree, "contains_value: a\ncontains: b\n", "duplicate field `contains`"},
      {From::JsonValue, R"({"contains": "a", "contains_value": "b"})",
       "duplicate field `contains`"},
      {From::JsonText, R"({"is_equal_to": null, "is_equal_to": 1})",
       "duplicate field `is_equal_to` at line 1 column 35"},
      {From::YamlText, "bcrypt_verify: a\nverify_bcrypt: b\n", "ok"},
      {From::YamlText, "Is_null: true\n", unknown_test_key("Is_null")},
      {From::JsonValue, R"({"IS_NULL": true})", unknown_test_key("IS_NULL")},
      // Status codes are unsigned 16-bit integers.
      {From::YamlText, "http_code_on_error: 65535\n", "ok"},
      {From::YamlText, "http_code_on_error: 70000\n",
       "http_code_on_error: invalid value: integer `70000`, expected u16 at line 1 column 21"},
      {From::JsonValue, R"({"http_code_on_error": -1})",
       "invalid value: integer `-1`, expected u16"},
      {From::YamlText, "http_code_on_error: 404.5\n",
       "http_code_on_error: invalid type: floating point `404.5`, expected u16 at line 1 column "
       "21"},
      // Texts, flags and lists.
      {From::YamlText, "size_limit: 1024\n", "ok"},
      {From::YamlTree, "size_limit: 1024\n", "invalid type: integer `1024`, expected a string"},
      {From::JsonText, R"({"size_limit": 1024})",
       "invalid type: integer `1024`, expected a string at line 1 column 19"},
      {From::JsonText, R"({"hide_errors": "true"})",
       "invalid type: string \"true\", expected a boolean at line 1 column 22"},
      {From::JsonValue, R"({"is_in": "x"})", "invalid type: string \"x\", expected a sequence"},
      // A test where a record is expected: a mapping, or in YAML text an empty value.
      {From::YamlText, "''\n", "invalid type: string \"\", expected struct Test"},
      {From::YamlText, "~\n", "invalid type: unit value, expected struct Test"},
      {From::JsonValue, "5", "invalid type: integer `5`, expected struct Test"},
  });
  expect_cases<std::vector<Assertion>>({
      {From::YamlText, "- \n- {}\n", "ok"},
      {From::YamlText, "- ~\n",
       "[0]: invalid type: unit value, expected struct Test at line 1 column 3"},
      {From::YamlText, "- [a]\n",
       "[0]: invalid type: sequence, expected struct Test at line 1 column 3"},
      // A parsed tree cannot tell `~` from an empty item: both are null, read as an empty test.
      {From::YamlTree, "- ~\n- \n", "ok"},
      {From::JsonValue, "[{}, null]", "invalid type: null, expected struct Test"},
  });

  // Operands are JSON values kept as written, inner nulls included; every slot starts empty.
  auto test = read_as<Assertion>(
      From::YamlText,
      "contains_value: admin\nis_in: [1, x, {k: ~}]\nis_less_than: '5'\nregex: '^a'\n"
      "like: a%\nbcrypt_verify: h1\nverify_bcrypt: h2\n");
  ASSERT_TRUE(test.value) << test.error;
  EXPECT_EQ(std::get<boost::json::value>(*test.value->contains), boost::json::value("admin"));
  ASSERT_EQ(test.value->is_in->size(), 3u);
  EXPECT_TRUE((*test.value->is_in)[2].as_object().at("k").is_null());
  EXPECT_EQ(*test.value->is_less_than, boost::json::value("5"));
  EXPECT_EQ(test.value->bcrypt_verify, "h1");
  EXPECT_EQ(test.value->verify_bcrypt, "h2");
  EXPECT_TRUE(no_slot_filled(*test.value));

  // A null operand leaves its key absent, whatever the operand's type.
  auto nulls_only = read_as<Assertion>(
      From::YamlText,
      "contains:\nnot_contains: ~\nis_valid_jwt:\ncompare_value: ~\nverify_schema:\n"
      "is_between: ~\nis_equal_to: ~\n");
  ASSERT_TRUE(nulls_only.value) << nulls_only.error;
  EXPECT_EQ(*nulls_only.value, Assertion{});
}

TEST(AssertBlock, FieldsAndShapes) {
  const std::string keys =
      "expected one of `success_message`, `error_message`, `http_code_on_error`, "
      "`http_code_on_success`, `tests`";
  expect_cases<Assert>({
      {From::YamlText, "tests: []\n", "ok"},
      {From::YamlText, "http_code_on_error: 65536\n",
       "http_code_on_error: invalid value: integer `65536`, expected u16 at line 1 column 21"},
      {From::JsonValue, R"({"http_code_on_error": "404"})",
       "invalid type: string \"404\", expected u16"},
      {From::YamlText, "HTTP_CODE_ON_ERROR: 1\n", "unknown field `HTTP_CODE_ON_ERROR`, " + keys},
      {From::YamlText, "test: []\nerror_message: a\n", "unknown field `test`, " + keys},
      {From::JsonText, R"({"error_message": null, "error_message": "x"})",
       "duplicate field `error_message` at line 1 column 39"},
      {From::JsonValue, R"(["a", "b", 1])",
       "invalid length 3, expected struct Assert with 5 elements"},
      {From::JsonValue, R"(["a", "b", 400, 200, []])", "ok"},
      {From::YamlText, "[a, b, 400, 200, []]\n", "invalid type: sequence, expected struct Assert"},
      {From::YamlText, "tests:\n  - {}\n  - {value: a, Zz: 1}\n",
       "tests[1]: unknown field `Zz`, " + std::string(kTestKeys) + " at line 3 column 16"},
      {From::TrackedJson, R"({"tests": [{}, {"value": "a", "Zz": 1}]})",
       "unknown field `Zz`, " + std::string(kTestKeys) + " @tests[1].Zz"},
  });
  auto empty = read_as<Assert>(From::YamlText, "tests: []\n");
  ASSERT_TRUE(empty.value);
  EXPECT_TRUE(empty.value->tests && empty.value->tests->empty());
  auto none = read_as<Assert>(From::YamlText, "tests:\nsuccess_message: ok\n");
  ASSERT_TRUE(none.value);
  EXPECT_FALSE(none.value->tests.has_value());
}

// ---------------------------------------------------------------------------------------------
// Option records of the checks

TEST(CheckOptions, BetweenRangeReadDirectlyOnEachSource) {
  expect_cases<Assertion>({
      {From::YamlText, "is_between: {min: 10, max: 1}\n", "ok"},
      {From::YamlText, "is_between: {max: 1}\n",
       "is_between: missing field `min` at line 1 column 13"},
      {From::YamlText, "is_between: {min: '1', max: 2}\n",
       "is_between.min: invalid type: string \"1\", expected f64 at line 1 column 19"},
      {From::YamlText, "is_between: {min: 1, max: 2, step: 1}\n",
       "is_between: unknown field `step`, expected `min` or `max` at line 1 column 30"},
      {From::JsonText, R"({"is_between": {"min": 1, "min": 2}})",
       "duplicate field `min` at line 1 column 31"},
      {From::JsonText, R"({"is_between": [1, 5]})", "ok"},
      {From::JsonValue, R"({"is_between": [1]})",
       "invalid length 1, expected struct BetweenRange with 2 elements"},
      {From::YamlText, "is_between: [1, 5]\n",
       "is_between: invalid type: sequence, expected struct BetweenRange at line 1 column 13"},
      {From::YamlTree, "is_between: [1, 5]\n",
       "invalid type: sequence, expected struct BetweenRange"},
      // Buffered content takes the sequence form and keys by position.
      {From::YamlContent, "is_between: [1, 5]\n", "ok"},
      {From::YamlContent, "is_between: {0: 1, 1: 2}\n", "ok"},
      {From::YamlContent, "is_between: {2: 1}\n",
       "invalid value: integer `2`, expected field index 0 <= i < 2"},
      {From::YamlContent, "is_between: [1, 5, 9]\n",
       "invalid length 3, expected 2 elements in sequence"},
  });
  auto range = read_as<Assertion>(From::YamlText, "is_between: {min: 10, max: 1}\n");
  ASSERT_TRUE(range.value);
  EXPECT_EQ(range.value->is_between, (BetweenRange{10.0, 1.0}));
}

// The two forms of compare_value are tried on the buffered operand and read only from a mapping.
TEST(CheckOptions, CompareValueFormsAreMappingsOnly) {
  const std::string no_match = "data did not match any variant of untagged enum CompareValue";
  // YAML text places the failure at the operand.
  const std::string at_operand = "compare_value: " + no_match + " at line 1 column 16";
  struct Row {
    From source;
    const char* operand;
    std::string expected;  // "target", "file" or the message
  };
  const Row rows[] = {
      {From::YamlText, "{target: '{}', data_type: json, ignore_fields: [id]}", "target"},
      {From::YamlText, "{file_path: expected.json}", "file"},
      {From::YamlText, "{target: x, data_type: {xml: ~}}", "target"},
      {From::YamlText, "{target: x, ignore_fields: []}", "target"},
      {From::YamlText, "{0: x, 1: string}", "target"},
      // A sequence of the form's values names no form: refused on every source.
      {From::YamlText, "[x, json, []]", at_operand},
      {From::YamlTree, "[x, json, []]", no_match},
      {From::JsonValue, R"(["x", "json", []])", no_match},
      {From::JsonText, R"(["x", "json", []])", no_match + " at line 1 column 35"},
      {From::YamlContent, "[x, json, []]", no_match},
      {From::YamlText, "{target: a, file_path: b}", at_operand},
      {From::YamlText, "{data_type: json}", at_operand},
      {From::YamlText, "{target: x, data_type: JSON}", at_operand},
      {From::YamlText, "{target: 5}", at_operand},
      {From::YamlText, "{target: x, data_type: {xml: 1}}", at_operand},
      {From::YamlText, "{file_path: x, ignore_fields: a}", at_operand},
      {From::YamlText, "{0: x, 3: y}", at_operand},
      {From::YamlText, "x", at_operand},
  };
  for (const auto& row : rows) {
    std::string text = is_yaml(row.source)
                           ? std::string("compare_value: ") + row.operand + "\n"
                           : std::string(R"({"compare_value": )") + row.operand + "}";
    auto test = read_as<Assertion>(row.source, text);
    std::string got = !test.value ? test.error
                      : std::holds_alternative<CompareValueTarget>(*test.value->compare_value)
                          ? "target"
                          : "file";
    EXPECT_EQ(got, row.expected) << name_of(row.source) << ": " << text;
  }
  auto target =
      read_as<Assertion>(From::YamlText, "compare_value: {target: x, ignore_fields: []}\n");
  ASSERT_TRUE(target.value);
  const auto& form = std::get<CompareValueTarget>(*target.value->compare_value);
  EXPECT_TRUE(form.ignore_fields && form.ignore_fields->empty());
  EXPECT_FALSE(form.data_type.has_value());
}

TEST(CheckOptions, HmacTotpAndJwtOptions) {
  expect_cases<Assertion>({
      {From::YamlText, "is_valid_hmac: {secret: s, body: b}\n", "ok"},
      {From::YamlText, "is_valid_hmac: {}\n",
       "is_valid_hmac: missing field `secret` at line 1 column 16"},
      {From::YamlText, "is_valid_hmac: {Secret: s}\n",
       "is_valid_hmac: unknown field `Secret`, expected one of `secret`, `body`, `algorithm`, "
       "`prefix`, `encoding` "
       "at line 1 column 17"},
      {From::JsonText,
       R"({"is_valid_hmac": {"secret": "s", "body": "b", "prefix": null, "prefix": "x"}})",
       "duplicate field `prefix` at line 1 column 71"},
      {From::JsonValue, R"({"is_valid_hmac": ["s", "b"]})",
       "invalid length 2, expected struct IsValidHmacConfig with 5 elements"},
      {From::JsonValue, R"({"is_valid_hmac": ["s", "b", null, null, null]})", "ok"},
      {From::YamlText, "is_valid_hmac: [s, b, ~, ~, ~]\n",
       "is_valid_hmac: invalid type: sequence, expected struct IsValidHmacConfig at line 1 column "
       "16"},
      {From::YamlContent, "is_valid_hmac: [s, b, ~, ~, ~]\n", "ok"},
      {From::YamlContent, "is_valid_hmac: {5: x}\n",
       "invalid value: integer `5`, expected field index 0 <= i < 5"},
      {From::YamlText, "is_valid_totp: {secret: s, digits: 11, period: 0, skew: 4294967296}\n",
       "ok"},
      {From::YamlText, "is_valid_totp: {secret: s, digits: 4294967296}\n",
       "is_valid_totp.digits: invalid value: integer `4294967296`, expected u32 at line 1 column "
       "36"},
      {From::YamlContent, "is_valid_totp: {6: x}\n",
       "invalid value: integer `6`, expected field index 0 <= i < 6"},
  });

  // is_valid_jwt: a text is the secret, anything else must be the verification record.
  const std::string no_match = "data did not match any variant of untagged enum JwtConfig";
  const std::string at_operand = "is_valid_jwt: " + no_match + " at line 1 column 15";
  struct Row {
    const char* operand;
    std::string expected;  // "secret", "config" or the message
  };
  const Row rows[] = {
      {"shared", "secret"},
      {"''", "secret"},
      {"{}", "config"},
      {"{jwks_url: u, iss: i, aud: a}", "config"},
      {"[a, ~, ~, ~, ~, ~]", "config"},
      {"{5: api}", "config"},
      {"[a, b, c, d, e]", at_operand},
      {"{jwks_ur: u}", at_operand},
      {"5", at_operand},
      {"true", at_operand},
  };
  for (const auto& row : rows) {
    auto test =
        read_as<Assertion>(From::YamlText, std::string("is_valid_jwt: ") + row.operand + "\n");
    std::string got = !test.value                                                      ? test.error
                      : std::holds_alternative<std::string>(*test.value->is_valid_jwt) ? "secret"
                                                                                       : "config";
    EXPECT_EQ(got, row.expected) << row.operand;
  }
  EXPECT_EQ(
      read_as<Assertion>(From::JsonText, R"({"is_valid_jwt": {"alg": "a", "alg": "b"}})").text(),
      no_match + " at line 1 column 41");
}

TEST(CheckOptions, VerifySchemaAndSignatureRecords) {
  expect_cases<Assertion>({
      {From::YamlText, "verify_schema: {structure: {}}\n", "ok"},
      {From::YamlText, "verify_schema: {disallow_unknown_keys: true}\n",
       "verify_schema: missing field `structure` at line 1 column 16"},
      {From::YamlText, "verify_schema: {disallow_unknown_keys: 'yes', structure: {}}\n",
       "verify_schema.disallow_unknown_keys: invalid type: string \"yes\", expected a boolean at "
       "line 1 column 40"},
      {From::YamlText, "verify_schema: {structure: {}, strict: true}\n",
       "verify_schema: unknown field `strict`, expected `disallow_unknown_keys` or `structure` at "
       "line 1 column 32"},
      {From::JsonText, R"({"verify_schema": {"structure": {}, "structure": {}}})",
       "duplicate field `structure` at line 1 column 47"},
      {From::JsonValue, R"({"verify_schema": [null, {"data_type": "String"}]})", "ok"},
      {From::YamlTree, "verify_schema: [~, {data_type: String}]\n",
       "invalid type: sequence, expected struct VerifySchema"},
      {From::YamlContent, "verify_schema: {1: {}}\n", "ok"},
      {From::YamlContent, "verify_schema: {2: {}}\n",
       "invalid value: integer `2`, expected field index 0 <= i < 2"},
      {From::YamlText, "verify_signature: {}\n",
       "verify_signature: missing field `public_key` at line 1 column 19"},
      {From::YamlText, "verify_signature: {public_key: p}\n",
       "verify_signature: missing field `signature` at line 1 column 19"},
      {From::YamlText, "verify_signature: {public_key: [p], signature: s}\n",
       "verify_signature.public_key: invalid type: sequence, expected a string at line 1 column "
       "32"},
      // An all-digit signature is text in YAML text, a number elsewhere.
      {From::YamlText, "verify_signature: {public_key: ab, signature: 1234}\n", "ok"},
      {From::YamlTree, "verify_signature: {public_key: ab, signature: 1234}\n",
       "invalid type: integer `1234`, expected a string"},
      {From::YamlContent, "verify_signature: {public_key: ab, signature: 1234}\n",
       "invalid type: integer `1234`, expected a string"},
      {From::JsonValue, R"({"verify_signature": ["p"]})",
       "invalid length 1, expected struct VerifySignature with 2 elements"},
  });
}

// ---------------------------------------------------------------------------------------------
// ValueType: a leaf, named children or children by position, tried in that order at every level.

// A compact picture of a structure: String, String+ (a leaf with tests), {a: .., b: ..} with the
// names sorted, [.., ..].
std::string picture(const ValueType& v) {
  if (const auto* leaf = std::get_if<FieldType>(&v))
    return leaf->data_type + (leaf->validate ? "+" : "");
  if (const auto* list = std::get_if<std::vector<ValueType>>(&v)) {
    std::string out = "[";
    for (std::size_t i = 0; i < list->size(); ++i) out += (i ? ", " : "") + picture((*list)[i]);
    return out + "]";
  }
  const auto& children = *std::get<Box<ValueTypeMap>>(v);
  std::vector<std::string> names;
  for (const auto& [name, child] : children) names.push_back(name);
  std::sort(names.begin(), names.end());
  std::string out = "{";
  for (std::size_t i = 0; i < names.size(); ++i)
    out += (i ? ", " : "") + names[i] + ": " + picture(children.at(names[i]));
  return out + "}";
}

TEST(ValueTypeReading, AlternativesAtEveryLevel) {
  const std::string no_match = "data did not match any variant of untagged enum ValueType";
  struct Row {
    const char* structure;  // YAML
    std::string expected;   // the picture or the message
  };
  const Row rows[] = {
      {"{data_type: String}", "String"},
      {"{type: Number, validate: {is_greater_than: 0}}", "Number+"},
      {"{data_type: String, validate: ~}", "String"},
      {"{email: {type: String}}", "{email: String}"},
      {"{}", "{}"},
      {"[]", "[]"},
      {"[String, ~]", "String"},
      {"[[String, ~]]", "[String]"},
      {"[String, {is_email: true}]", "String+"},
      {"[{data_type: Number}, [{type: Array}]]", "[Number, [Array]]"},
      // A key literally named data_type is a child when its value is not text.
      {"{data_type: {data_type: String}}", "{data_type: String}"},
      // Recursion through a leaf's test into another structure.
      {"{user: {data_type: Object, validate: {verify_schema: {structure: {id: [{type: "
       "Number}]}}}}}",
       "{user: Object+}"},
      {"{a: {b: {c: [{d: {data_type: Boolean}}]}}}", "{a: {b: {c: [{d: Boolean}]}}}"},
      {"String", no_match},
      {"5", no_match},
      {"[String]", no_match},
      {"{a: {type: String, data_type: String}}", no_match},
      {"{a: {data_type: String, validate: {is_emial: true}}}", no_match},
      {"{a: {data_type: String, validate: [1]}}", no_match},
      {"{1: {data_type: String}}", no_match},
      {"{a: {b: {c: [x]}}}", no_match},
  };
  for (const auto& row : rows) {
    auto test = read_as<Assertion>(
        From::YamlText, std::string("verify_schema: {structure: ") + row.structure + "}\n");
    std::string got = test.value ? picture(test.value->verify_schema->structure) : test.error;
    std::string expected = row.expected;
    if (expected == no_match)
      expected = "verify_schema.structure: " + no_match + " at line 1 column 28";
    EXPECT_EQ(got, expected) << row.structure;
  }

  // The leaf's test inside a structure inside a test is whole.
  auto deep = read_as<Assertion>(
      From::YamlText,
      "verify_schema:\n  structure:\n    user:\n      data_type: Object\n      validate:\n"
      "        verify_schema: {structure: {id: {type: Number, validate: {is_greater_than: 0}}}}\n");
  ASSERT_TRUE(deep.value) << deep.error;
  const auto& user = std::get<FieldType>(
      std::get<Box<ValueTypeMap>>(deep.value->verify_schema->structure)->at("user"));
  const auto& inner = *std::get<Box<ValueTypeMap>>((*user.validate)->verify_schema->structure);
  EXPECT_EQ(*std::get<FieldType>(inner.at("id")).validate.value()->is_greater_than,
            boost::json::value(0));

  // JSON text lets a name through twice; the later child is kept.
  auto twice = read_as<ValueType>(
      From::JsonText, R"({"a": {"data_type": "String"}, "a": {"data_type": "Number"}})");
  ASSERT_TRUE(twice.value) << twice.error;
  EXPECT_EQ(picture(*twice.value), "{a: Number}");
}

// Every level below holds the next one twice over: once as a leaf's test (the leaf then fails on
// `zz`) and once as named children. Each part is worked out once per read, so 24 levels read at
// once instead of trying 2^24 combinations.
TEST(ValueTypeReading, DeepStructuresWhosePartsAreTriedTwice) {
  std::string leaf_last = "{data_type: String}";
  std::string fails_last = "{data_type: String}";
  for (int level = 0; level < 24; ++level) {
    leaf_last = "{validate: {verify_schema: {structure: " + leaf_last + "}}, zz: {type: Number}}";
    fails_last = "{validate: {verify_schema: {structure: " + fails_last + "}}, zz: 1}";
  }
  auto read = read_as<Assertion>(From::YamlText, "verify_schema: {structure: " + leaf_last + "}\n");
  ASSERT_TRUE(read.value) << read.error;
  const ValueType* level = &read.value->verify_schema->structure;
  int depth = 0;
  while (const auto* children = std::get_if<Box<ValueTypeMap>>(level)) {
    EXPECT_EQ(picture((*children)->at("zz")), "Number");
    const auto& schema = *std::get<Box<ValueTypeMap>>((*children)->at("validate"));
    level = &std::get<Box<ValueTypeMap>>(schema.at("verify_schema"))->at("structure");
    ++depth;
  }
  EXPECT_EQ(depth, 24);
  EXPECT_EQ(picture(*level), "String");

  EXPECT_EQ(
      read_as<Assertion>(From::YamlContent, "verify_schema: {structure: " + fails_last + "}\n")
          .text(),
      "data did not match any variant of untagged enum ValueType");
}

// ---------------------------------------------------------------------------------------------
// ContainOptions: Any, then Advanced, then any value (Standard). A mapping meant as Any or Advanced
// that fits neither is read as a Standard object, without error.

std::string contain_picture(const ContainOptions& c) {
  auto list = [](const std::optional<std::vector<boost::json::value>>& l) {
    if (!l) return std::string("none");
    boost::json::array a(l->begin(), l->end());
    return boost::json::serialize(a);
  };
  if (const auto* any = std::get_if<ContainsAny>(&c)) {
    return "any allowed=" + list(any->allowed) + " disallowed=" + list(any->disallowed);
  }
  if (const auto* adv = std::get_if<ContainsAdv>(&c)) {
    return "advanced values=" + list(adv->values) + " at_least=" + std::to_string(adv->at_least);
  }
  return "standard " + boost::json::serialize(std::get<boost::json::value>(c));
}

TEST(ContainOptionsReading, DecisionTable) {
  struct Row {
    const char* yaml;  // the operand in YAML
    const char* json;  // the same operand in JSON, when JSON can say it
    std::string expected;
  };
  const Row rows[] = {
      {"admin", R"("admin")", R"(standard "admin")"},
      {"5", "5", "standard 5"},
      {"[a, b]", R"(["a", "b"])", R"(standard ["a","b"])"},
      {"{allowed: [a]}", R"({"allowed": ["a"]})", R"(any allowed=["a"] disallowed=none)"},
      {"{}", "{}", "any allowed=none disallowed=none"},
      {"{allowed: ~, disallowed: [1]}", R"({"allowed": null, "disallowed": [1]})",
       "any allowed=none disallowed=[1]"},
      {"[[a], [b]]", R"([["a"], ["b"]])", R"(any allowed=["a"] disallowed=["b"])"},
      {"[~, ~]", "[null, null]", "any allowed=none disallowed=none"},
      {"{values: [a, b], at_least: 2}", R"({"values": ["a", "b"], "at_least": 2})",
       R"(advanced values=["a","b"] at_least=2)"},
      {"{values: [], at_least: 0}", R"({"values": [], "at_least": 0})",
       "advanced values=[] at_least=0"},
      {"{values: [a], at_least: 4294967295}", R"({"values": ["a"], "at_least": 4294967295})",
       R"(advanced values=["a"] at_least=4294967295)"},
      {"[[a], 2]", R"([["a"], 2])", R"(advanced values=["a"] at_least=2)"},
      // Meant as Any or Advanced, but fitting neither: a plain object.
      {"{values: [a]}", R"({"values": ["a"]})", R"(standard {"values":["a"]})"},
      {"{allowed: [a], values: [b]}", R"({"allowed": ["a"], "values": ["b"]})",
       R"(standard {"allowed":["a"],"values":["b"]})"},
      {"{alowed: [a]}", R"({"alowed": ["a"]})", R"(standard {"alowed":["a"]})"},
      {"{values: ~, at_least: 1}", R"({"values": null, "at_least": 1})",
       R"(standard {"values":null,"at_least":1})"},
      {"{values: [a], at_least: -1}", R"({"values": ["a"], "at_least": -1})",
       R"(standard {"values":["a"],"at_least":-1})"},
      {"{values: [a], at_least: 4294967296}", R"({"values": ["a"], "at_least": 4294967296})",
       R"(standard {"values":["a"],"at_least":4294967296})"},
      {"{values: [a], at_least: 2.0}", R"({"values": ["a"], "at_least": 2.0})",
       R"(standard {"values":["a"],"at_least":2E0})"},
      {"{values: [a], at_least: '2'}", R"({"values": ["a"], "at_least": "2"})",
       R"(standard {"values":["a"],"at_least":"2"})"},
      {"{allowed: a}", R"({"allowed": "a"})", R"(standard {"allowed":"a"})"},
      {"[[a], [b], [c]]", R"([["a"], ["b"], ["c"]])", R"(standard [["a"],["b"],["c"]])"},
      {"[a, [b]]", R"(["a", ["b"]])", R"(standard ["a",["b"]])"},
      // YAML only: keys by position, keys that are not text, floats that are not finite.
      {"{0: [a], 1: [b]}", nullptr, R"(any allowed=["a"] disallowed=["b"])"},
      {"{1: 3, 0: [a]}", nullptr, R"(advanced values=["a"] at_least=3)"},
      {"[.nan, .inf, 1]", nullptr, "standard [null,null,1]"},
      {"{1: a}", nullptr, "data did not match any variant of untagged enum ContainOptions"},
      {"{true: a}", nullptr, "data did not match any variant of untagged enum ContainOptions"},
      {"{allowed: [a], allowed2: {3: x}}", nullptr,
       "data did not match any variant of untagged enum ContainOptions"},
  };
  for (const auto& row : rows) {
    for (const char* key : {"contains", "contains_value", "not_contains"}) {
      std::vector<std::pair<From, std::string>> texts{
          {From::YamlText, std::string(key) + ": " + row.yaml + "\n"},
          {From::YamlTree, std::string(key) + ": " + row.yaml + "\n"}};
      if (row.json) {
        texts.emplace_back(From::JsonValue, "{\"" + std::string(key) + "\": " + row.json + "}");
        texts.emplace_back(From::JsonText, "{\"" + std::string(key) + "\": " + row.json + "}");
      }
      for (const auto& [source, text] : texts) {
        auto test = read_as<Assertion>(source, text);
        std::string got;
        std::string expected = row.expected;
        if (!test.value) {
          got = test.error;
          // YAML text places the failure at the operand, right after the key.
          if (source == From::YamlText) {
            expected = std::string(key) + ": " + expected + " at line 1 column " +
                       std::to_string(std::string_view(key).size() + 3);
          } else if (auto at = got.find(" at line"); at != std::string::npos) {
            got.resize(at);
          }
        } else {
          const auto& operand = std::string_view(key) == "not_contains" ? test.value->not_contains
                                                                        : test.value->contains;
          got = operand ? contain_picture(*operand) : "none";
        }
        EXPECT_EQ(got, expected) << name_of(source) << ": " << text;
      }
    }
  }

  // A null operand, or nothing after the key, is no operand at all, never a Standard null.
  for (const char* text : {"contains:\n", "contains: ~\nnot_contains: null\n"}) {
    auto test = read_as<Assertion>(From::YamlText, text);
    ASSERT_TRUE(test.value) << test.error;
    EXPECT_FALSE(test.value->contains || test.value->not_contains) << text;
  }
  auto json_null = read_as<Assertion>(From::JsonText, R"({"contains": null})");
  ASSERT_TRUE(json_null.value);
  EXPECT_FALSE(json_null.value->contains.has_value());
}

}  // namespace
}  // namespace corvane::config
