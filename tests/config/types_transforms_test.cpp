/*
 * Checks how the configuration records for transform steps, tests and assertion blocks are read:
 * equal texts in YAML and JSON must give equal values, and bad input must give an exact message.
 * The first test walks `kDocuments`, where each row carries its two texts and a closure that knows
 * which type to read and what to expect. The other tests walk tables of `MessageCase`, whose
 * reader turns JSON text into "ok" or an error message. The last one also checks which alternative
 * of a choice was picked. Messages are compared whole, so adding, renaming or reordering a field
 * of a record means changing its key list and, where given, its element count here.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "config/read_sources.hpp"
#include "config/types/assert.hpp"
#include "config/types/data_type.hpp"
#include "config/types/test.hpp"
#include "config/types/transform.hpp"

namespace corvane::config {
namespace {

// One row of the document table. The two texts must describe the same value, because `run` reads
// both and expects them to agree; a change to one needs the same change to the other.
struct Document {
  const char* name;
  const char* yaml;
  const char* json;
  // Hides the record type, so rows for `Transform` lists, `Test`, `Assert` and `TransformMath` fit
  // in one array. It is a std::function rather than a plain function pointer because the closure
  // made by `conforms` captures `check`.
  std::function<void(const char* yaml, const char* json)> run;
};

// The values read from every source are equal, and `check` holds for them.
template <class T>
std::function<void(const char*, const char*)> conforms(void (*check)(const T&)) {
  // Only the function pointer is captured, by value, so the closure stays valid after `conforms`
  // returns. `T` has to be spelled out at each call, since a lambda argument is not converted to a
  // function pointer while template arguments are being deduced.
  return [check](const char* yaml_text, const char* json_text) {
    // `check` runs only when the read gave a value, so it can use the record without testing for a
    // failed read.
    if (auto value = read_from_every_source<T>(yaml_text, json_text)) check(*value);
  };
}

// The keys of a step and of a test (with its one alias), in declared order.
constexpr const char* kTransformKeys =
    "expected one of `rename_attributes`, `remove_attributes`, `keep_attributes`, "
    "`move_attributes`, `rename_keys`, `remove_keys`, `bcrypt`, `add_attribute`, "
    "`return_row`, `extract_value`, `extract_array`, `extract_with_json_path`, "
    "`extract_with_jq`, `extract_with_regex`, `extract_with_css`, `compress`, `decompress`, "
    "`totp`, `parse_xlsx`, `parse_pdf`, `add_jwt`, `read_jwt`, `numerics`, `group_by`, "
    "`generate_password`, `replace_values`, `flatten`, `b64_decode`, `b64_decode_as_json`, "
    "`b64_encode`, `yaml_to_json`, `json_to_yaml`, `parse_xml`, `parse_csv`, `to_csv`, "
    "`nested_transforms`, `math`, `aggregate`, `filter`, `generate_bytes`, `encrypt_value`, "
    "`hmac`, `decrypt_value`, `s3_generate_presigned_url`, `encode_uri`, "
    "`encode_uri_component`, `decode_uri`, `decode_uri_component`, `generate_slug`";
// Holds 75 names for the 74 elements that the length message of `Test` reports below: `contains`
// and `contains_value` fill the same field, while `bcrypt_verify` and `verify_bcrypt` are two
// separate fields. A new alias lengthens this list but not the element count; a new field changes
// both.
constexpr const char* kTestKeys =
    "expected one of `name`, `description`, `value`, `action`, `action_value`, "
    "`custom_value`, `jq`, `pointer`, `http_code_on_error`, `success_message`, "
    "`error_message`, `hide_errors`, `http_response`, `case_insensitive`, `is_equal_to`, "
    "`is_not_equal_to`, `is_less_than`, `is_less_than_or_equal_to`, `is_greater_than`, "
    "`is_greater_than_or_equal_to`, `starts_with`, `not_starts_with`, `ends_with`, "
    "`not_ends_with`, `contains_text`, `contains_number`, `contains_upper`, `contains_lower`,"
    " `contains_special`, `contains`, `contains_value`, `like`, `ilike`, `not_contains`, "
    "`regex`, `is_not_null`, `is_not_empty`, `is_null`, `is_uuid`, `is_array`, `is_empty`, "
    "`is_string`, `is_number`, `is_boolean`, `is_object`, `is_in`, `not_in`, `is_between`, "
    "`data_type`, `is_before`, `is_after`, `is_on_or_before`, `is_on_or_after`, "
    "`is_same_time_as`, `is_not_same_time_as`, `is_date`, `not_regex`, `not_like`, "
    "`not_ilike`, `is_email`, `is_url`, `is_ip`, `is_valid_jwt`, `is_valid_hmac`, "
    "`is_valid_totp`, `is_authorization`, `result_key`, `expression`, `compare_value`, "
    "`bcrypt_verify`, `verify_bcrypt`, `verify_signature`, `verify_schema`, `semver_matches`,"
    " `size_limit`";

// YAML `~` is paired with JSON `null` throughout. Values such as "{{body}}" and "{}" are quoted in
// the YAML because a bare `{` would open a mapping instead of a string. Each row leaves some keys
// out on purpose, so its check can also tell an absent key from one that was given.
const Document kDocuments[] = {
    {"transform steps",
     R"(
- remove_keys: [password, token]
  rename_keys: {old: new}
  hmac:
    key: signature
    data: "{{body}}"
    secret: s3cret
  totp: {secret: JBSWY3DP, key: code, digits: 8}
- math:
    target: .data
    expressions:
      total: target.price * target.quantity
    decimal_places: -2
    eval_type: float
  aggregate:
    over: body.data
    sum: []
    count: true
  return_row: 18446744073709551615
- to_csv: {json_path: $, key: csv}
  parse_csv: $.rows
  b64_encode: [out, data]
  generate_password: {key: pw, length: 16, spaces: false}
  extract_array: {from: items, limit: 5}
  add_attribute: {num: 5, flag: true, list: [1, a, ~]}
- nested_transforms:
    items:
      - extract_value: .id
      - nested_transforms:
          deeper: []
  filter:
    conditions:
      role: {contains_value: admin}
      age: {is_between: {min: 18, max: 65}}
  s3_generate_presigned_url:
    bucket: b
    file_key: f.txt
    expiration_secs: 3600
    endpoint: https://s3.example.com
    region: us-east-1
    access_key_id: AK
    secret_access_key: SK
    key: url
)",
     R"([
  {"remove_keys": ["password", "token"], "rename_keys": {"old": "new"},
   "hmac": {"key": "signature", "data": "{{body}}", "secret": "s3cret"},
   "totp": {"secret": "JBSWY3DP", "key": "code", "digits": 8}},
  {"math": {"target": ".data", "expressions": {"total": "target.price * target.quantity"},
            "decimal_places": -2, "eval_type": "float"},
   "aggregate": {"over": "body.data", "sum": [], "count": true},
   "return_row": 18446744073709551615},
  {"to_csv": {"json_path": "$", "key": "csv"}, "parse_csv": "$.rows", "b64_encode": ["out", "data"],
   "generate_password": {"key": "pw", "length": 16, "spaces": false},
   "extract_array": {"from": "items", "limit": 5},
   "add_attribute": {"num": 5, "flag": true, "list": [1, "a", null]}},
  {"nested_transforms": {"items": [{"extract_value": ".id"},
                                   {"nested_transforms": {"deeper": []}}]},
   "filter": {"conditions": {"role": {"contains_value": "admin"},
                             "age": {"is_between": {"min": 18, "max": 65}}}},
   "s3_generate_presigned_url": {"bucket": "b", "file_key": "f.txt", "expiration_secs": 3600,
     "endpoint": "https://s3.example.com", "region": "us-east-1", "access_key_id": "AK",
     "secret_access_key": "SK", "key": "url"}}
])",
     conforms<std::vector<Transform>>([](const std::vector<Transform>& steps) {
       // The size is asserted before any indexing, so a short list ends the check instead of
       // reading past the end. A fatal assertion returns only from this lambda, and the loop over
       // the documents then goes on to the next row.
       ASSERT_EQ(steps.size(), 4u);
       const Transform& first = steps[0];
       EXPECT_EQ(first.remove_keys, (std::vector<std::string>{"password", "token"}));
       EXPECT_EQ(first.rename_keys->at("old"), "new");
       ASSERT_TRUE(first.hmac.has_value());
       EXPECT_EQ(first.hmac->data, "{{body}}");
       // The document gives `hmac` only `key`, `data` and `secret`. An omitted key must stay
       // without a value here; the reader must not fill in a default, or code that uses the record
       // could not tell that the key was left out.
       EXPECT_FALSE(first.hmac->algorithm.has_value());
       EXPECT_EQ(first.totp->digits, 8u);
       EXPECT_FALSE(first.totp->period.has_value());
       // `math` belongs to the second list entry. This shows that keys of one step do not leak
       // into another.
       EXPECT_FALSE(first.math.has_value());

       const Transform& second = steps[1];
       ASSERT_TRUE(second.math.has_value());
       // The word `float` in the text becomes the enum value, while `decimal_places` keeps its
       // sign, so -2 must come back as -2.
       EXPECT_EQ(second.math->eval_type, MathEvalType::Float);
       EXPECT_EQ(second.math->decimal_places, -2);
       EXPECT_EQ(second.math->expressions.at("total"), "target.price * target.quantity");
       EXPECT_FALSE(second.math->to_string.has_value());
       // `sum: []` and a missing `sum` are different inputs. The first gives a present but empty
       // list, the second gives no value, as `avg` shows two lines down. A reader that dropped
       // empty lists would fail here.
       ASSERT_TRUE(second.aggregate->sum.has_value());  // an empty list is given
       EXPECT_TRUE(second.aggregate->sum->empty());
       EXPECT_FALSE(second.aggregate->avg.has_value());
       EXPECT_EQ(second.aggregate->count, true);
       // 18446744073709551615 is 2^64 - 1, which does not fit a signed 64-bit integer and would
       // lose digits as a double. The number must therefore reach the record as an unsigned 64-bit
       // value from each source.
       EXPECT_EQ(second.return_row->value, std::numeric_limits<std::uint64_t>::max());

       const Transform& third = steps[2];
       ASSERT_TRUE(third.to_csv.has_value());
       // `to_csv` is given as a mapping with `json_path` first, yet the record is built as key,
       // then path: names decide the place in the mapping form, not the order in the text.
       EXPECT_EQ(std::get<CustomTransform>(*third.to_csv), (CustomTransform{"csv", "$"}));
       // The same kind of setting may also be a bare string, which selects the string alternative
       // rather than a `CustomTransform` with one field filled.
       EXPECT_EQ(std::get<std::string>(*third.parse_csv), "$.rows");
       // The sequence form has no names, so position decides: `[out, data]` gives key "out" and
       // path "data". Swapping the two fields in the record would silently swap the meaning of
       // such lists.
       EXPECT_EQ(std::get<CustomTransform>(*third.b64_encode), (CustomTransform{"out", "data"}));
       EXPECT_EQ(third.generate_password->length.value, 16u);
       // `spaces` was written as false and `numbers` was not written at all. The two cases must
       // stay distinguishable after reading.
       EXPECT_EQ(third.generate_password->spaces, false);
       EXPECT_FALSE(third.generate_password->numbers.has_value());
       EXPECT_EQ(third.extract_array->from, "items");
       // `add_attribute` takes free-form values, so their types must survive: the list `[1, a, ~]`
       // keeps three items, its last one is a real null rather than a dropped item or the text
       // "~", and `flag` is a boolean rather than the string "true".
       EXPECT_EQ(third.add_attribute->at("list").as_array().size(), 3u);
       EXPECT_TRUE(third.add_attribute->at("list").as_array()[2].is_null());
       EXPECT_TRUE(third.add_attribute->at("flag").is_bool());

       const Transform& fourth = steps[3];
       ASSERT_TRUE(fourth.nested_transforms.has_value());
       // Steps can contain steps, so the nested map sits behind an indirection: `*` opens the
       // optional and `->` goes through the holder to the map. The `has_value` assertion above
       // must come first.
       const auto& items = (*fourth.nested_transforms)->at("items");
       ASSERT_EQ(items.size(), 2u);
       EXPECT_EQ(items[0].extract_value, ".id");
       ASSERT_TRUE(items[1].nested_transforms.has_value());
       // Two levels down, the empty list under `deeper` must still be an entry of the map. `at`
       // throws if the key was lost, so this line covers both its presence and its emptiness.
       EXPECT_TRUE((*items[1].nested_transforms)->at("deeper").empty());
       const auto& conditions = fourth.filter->conditions;
       EXPECT_FALSE(fourth.filter->target.has_value());
       // The document writes `contains_value`, but the value is found in `contains`: the alias has
       // no field of its own.
       ASSERT_TRUE(conditions.at("role").contains.has_value());
       // A plain string fits neither of the two record forms of `contains`, so it lands in the
       // last alternative, the free JSON value.
       const auto& role = std::get<boost::json::value>(*conditions.at("role").contains);
       EXPECT_EQ(role.as_string(), "admin");
       // The texts give the whole numbers 18 and 65, and the range stores them as doubles.
       // Integers must be accepted where a floating-point number is expected.
       EXPECT_EQ(conditions.at("age").is_between, (BetweenRange{18.0, 65.0}));
       const auto& presign = *fourth.s3_generate_presigned_url;
       EXPECT_EQ(presign.expiration_secs, 3600u);
       EXPECT_EQ(presign.key, "url");
       // `operation` is the first declared field of this record and `json_path` the last. Leaving
       // both out shows that optional keys can be missing at either end in the mapping form.
       EXPECT_FALSE(presign.operation.has_value());
       EXPECT_FALSE(presign.json_path.has_value());
     })},

    {"test with option records",
     R"(
name: checks
value: user.email
http_code_on_error: 422
hide_errors: false
is_equal_to: {a: [1, 2]}
is_in: [1, x, {k: ~}]
contains: {allowed: [a, b]}
not_contains: {values: [x, z], at_least: 1}
is_valid_jwt: {jwks_url: "https://id.example.com/jwks", aud: api}
is_valid_hmac: {secret: s, body: "{{raw_body}}", prefix: "sha256="}
compare_value: {file_path: expected.json, data_type: json, ignore_fields: [id]}
verify_signature: {public_key: ab01, signature: cd02}
verify_schema:
  structure:
    email: {type: String, validate: {is_email: true}}
    tags: [{data_type: String}]
  disallow_unknown_keys: true
)",
     R"({"name": "checks", "value": "user.email", "http_code_on_error": 422, "hide_errors": false,
  "is_equal_to": {"a": [1, 2]}, "is_in": [1, "x", {"k": null}],
  "contains": {"allowed": ["a", "b"]}, "not_contains": {"values": ["x", "z"], "at_least": 1},
  "is_valid_jwt": {"jwks_url": "https://id.example.com/jwks", "aud": "api"},
  "is_valid_hmac": {"secret": "s", "body": "{{raw_body}}", "prefix": "sha256="},
  "compare_value": {"file_path": "expected.json", "data_type": "json", "ignore_fields": ["id"]},
  "verify_signature": {"public_key": "ab01", "signature": "cd02"},
  "verify_schema": {"structure": {"email": {"type": "String", "validate": {"is_email": true}},
                                  "tags": [{"data_type": "String"}]},
                    "disallow_unknown_keys": true}})",
     conforms<Test>([](const Test& test) {
       EXPECT_EQ(test.name, "checks");
       EXPECT_EQ(test.http_code_on_error, 422u);
       EXPECT_EQ(test.hide_errors, false);
       EXPECT_FALSE(test.action.has_value());
       ASSERT_TRUE(test.is_in.has_value());
       ASSERT_EQ(test.is_in->size(), 3u);
       // `is_in` accepts mixed items. The third is an object whose only entry is null, and that
       // entry must be kept, not treated as an absent key.
       EXPECT_TRUE((*test.is_in)[2].as_object().at("k").is_null());

       // Both options below use the same choice type but different shapes: `{allowed: ...}`
       // selects `ContainsAny`, and `{values: ..., at_least: 1}` selects `ContainsAdv`. std::get
       // throws when another alternative was chosen, so a wrong pick fails the test here.
       const auto& any = std::get<ContainsAny>(*test.contains);
       EXPECT_EQ(any.allowed->size(), 2u);
       EXPECT_FALSE(any.disallowed.has_value());
       EXPECT_EQ(std::get<ContainsAdv>(*test.not_contains).at_least, 1u);

       // A mapping selects the record form of the JWT setting; the assertion block document below
       // gives a bare string instead and expects the string form.
       const auto& jwt = std::get<JwtVerifyConfig>(*test.is_valid_jwt);
       EXPECT_EQ(jwt.aud, "api");
       EXPECT_FALSE(jwt.secret.has_value());
       EXPECT_EQ(test.is_valid_hmac->prefix, "sha256=");
       EXPECT_FALSE(test.is_valid_hmac->algorithm.has_value());

       // The key `file_path` is what selects this alternative, since the other form of
       // `compare_value` needs `target`. The word `json` is read into the enum.
       const auto& file = std::get<CompareValueFilePath>(*test.compare_value);
       EXPECT_EQ(file.data_type, CompareDataType::Json);
       EXPECT_EQ(file.ignore_fields, (std::vector<std::string>{"id"}));
       EXPECT_EQ(test.verify_signature->signature, "cd02");

       ASSERT_TRUE(test.verify_schema.has_value());
       EXPECT_EQ(test.verify_schema->disallow_unknown_keys, true);
       // The keys `email` and `tags` are not fields of `FieldType`, so `structure` is read as a
       // map from names to further value types. The map is boxed because the type contains itself;
       // the leading `*` opens the box.
       const auto& nested = *std::get<Box<ValueTypeMap>>(test.verify_schema->structure);
       // `email` uses the key `type` and `tags` uses `data_type`. Both must fill the same field,
       // and both forms must be recognised as a `FieldType` rather than as another nested map.
       const auto& email = std::get<FieldType>(nested.at("email"));
       EXPECT_EQ(email.data_type, "String");
       ASSERT_TRUE(email.validate.has_value());
       // `validate` holds a whole nested `Test`, again behind an indirection, hence the
       // dereference followed by `->`.
       EXPECT_EQ((*email.validate)->is_email, true);
       const auto& tags = std::get<std::vector<ValueType>>(nested.at("tags"));
       ASSERT_EQ(tags.size(), 1u);
       EXPECT_FALSE(std::get<FieldType>(tags[0]).validate.has_value());
       // `compiled_regex` is not one of the keys in `kTestKeys`, so no document can set it.
       // Reading must leave it empty.
       EXPECT_FALSE(test.compiled_regex);
     })},

    {"assertion block",
     R"(
error_message: bad input
http_code_on_success: 201
tests:
  - value: id
    is_not_null: true
  - custom_value: x
    is_valid_jwt: shared-secret
    compare_value: {target: "{}", data_type: {xml: ~}}
)",
     R"({"error_message": "bad input", "http_code_on_success": 201,
  "tests": [{"value": "id", "is_not_null": true},
            {"custom_value": "x", "is_valid_jwt": "shared-secret",
             "compare_value": {"target": "{}", "data_type": {"xml": null}}}]})",
     conforms<Assert>([](const Assert& block) {
       EXPECT_EQ(block.error_message, "bad input");
       EXPECT_FALSE(block.success_message.has_value());
       EXPECT_EQ(block.http_code_on_success, 201u);
       ASSERT_EQ(block.tests->size(), 2u);
       EXPECT_EQ((*block.tests)[0].is_not_null, true);
       const Test& second = (*block.tests)[1];
       // A bare string selects the string alternative, in contrast to the mapping form in the
       // previous document.
       EXPECT_EQ(std::get<std::string>(*second.is_valid_jwt), "shared-secret");
       const auto& target = std::get<CompareValueTarget>(*second.compare_value);
       // The target is the two-character text "{}". It must stay a string and not be parsed into
       // an empty object.
       EXPECT_EQ(target.target, "{}");
       // `{xml: ~}` is the long form of the word `xml`: a mapping with one entry, whose key names
       // the enum value and whose content is null.
       EXPECT_EQ(target.data_type, CompareDataType::Xml);
       EXPECT_FALSE(target.ignore_fields.has_value());
     })},

    {"math settings with the evaluation type as a one-entry map",
     "expressions: {}\neval_type: {int: ~}\nto_string: true\n",
     R"({"expressions": {}, "eval_type": {"int": null}, "to_string": true})",
     conforms<TransformMath>([](const TransformMath& math) {
       // `expressions` is a required key, but an empty map satisfies it. Presence is what counts,
       // not content.
       EXPECT_TRUE(math.expressions.empty());
       EXPECT_EQ(math.eval_type, MathEvalType::Int);
       EXPECT_EQ(math.to_string, true);
       EXPECT_FALSE(math.target.has_value());
     })},
};

TEST(TransformTypes, DocumentsReadAlikeFromEverySource) {
  for (const auto& doc : kDocuments) {
    // The trace adds the row's name to any failure reported while this iteration runs, including
    // failures inside `run`. Without it, a mismatch would not show which document it came from.
    SCOPED_TRACE(doc.name);
    doc.run(doc.yaml, doc.json);
  }
}

// One input text and the exact answer its reader must give. The field `expected` is a std::string
// because many rows build it by joining a shared prefix with a key list.
struct MessageCase {
  // A plain function pointer is enough, since each `from_json_value<T>` instance has the same
  // signature whatever `T` is. That lets one table mix many record types.
  std::string (*read)(std::string_view);
  const char* json;
  std::string expected;
};

TEST(TransformTypes, UnknownKeyListsEveryKeyInOrder) {
  // Shared start of the messages. Being a std::string, it makes `+` with the literal key lists a
  // concatenation. `Zz` matches no key of any record in the table.
  const std::string unknown = "unknown field `Zz`, ";
  // `config::Test` is qualified because the body of a TEST is a member of a class derived from
  // testing::Test, where a bare `Test` would name that base. Required keys are missing in many
  // rows, yet the unknown key is what gets reported, so it must be refused before the check for
  // missing keys. Two names are joined with "or"; longer lists start with "one of".
  // `TransformExtractArray` is the exception that ignores unknown keys. The compress and
  // decompress rows use each other's keys, as only one has `level` and only the other has `json`.
  const MessageCase cases[] = {
      {from_json_value<Transform>, "{}", "ok"},
      {from_json_value<Transform>, R"({"Zz":0})", unknown + kTransformKeys},
      {from_json_value<config::Test>, R"({"Zz":0})", unknown + kTestKeys},
      {from_json_value<HmacSign>, R"({"Zz":0})",
       unknown + "expected one of `key`, `data`, `secret`, `algorithm`, `encoding`"},
      {from_json_value<EncryptValue>, R"({"Zz":0})",
       unknown + "expected one of `key`, `data`, `secret_key`, `nonce`"},
      {from_json_value<DecryptValue>, R"({"Zz":0})",
       unknown + "expected one of `key`, `value`, `nonce`, `tag`, `secret_key`"},
      {from_json_value<TransformTotp>, R"({"Zz":0})",
       unknown + "expected one of `secret`, `key`, `encoding`, `digits`, `period`, `algorithm`"},
      {from_json_value<TransformMath>, R"({"Zz":0})",
       unknown +
           "expected one of `target`, `expressions`, `to_string`, `decimal_places`, `eval_type`"},
      {from_json_value<TransformAggregate>, R"({"Zz":0})",
       unknown +
           "expected one of `over`, `key`, `sum`, `avg`, `min`, `max`, `count`, `group_by`"},
      {from_json_value<TransformCompress>, R"({"json":true})",
       "unknown field `json`, expected one of `value`, `key`, `algorithm`, `encoding`, `level`"},
      {from_json_value<TransformDecompress>, R"({"level":1})",
       "unknown field `level`, expected one of `value`, `key`, `algorithm`, `encoding`, `json`"},
      {from_json_value<TransformReplaceValues>, R"({"Zz":0})",
       unknown +
           "expected one of `target_value`, `target_key`, `find_str`, `new_str`, `regex`, "
           "`values`"},
      {from_json_value<TransformPasswordGen>, R"({"Zz":0})",
       unknown +
           "expected one of `key`, `length`, `numbers`, `lowercase_letters`, "
           "`uppercase_letters`, `symbols`, `spaces`, `exclude_similar_characters`, `strict`"},
      {from_json_value<CustomTransform>, R"({"Zz":0})", unknown + "expected `key` or `json_path`"},
      {from_json_value<BcryptTransform>, R"({"Zz":0})",
       unknown + "expected one of `key`, `value`, `jq`, `cost`"},
      {from_json_value<TransformExtractArray>, R"({"Zz":0,"from":"a"})", "ok"},
      {from_json_value<TransformFlatten>, R"({"Zz":0})",
       unknown + "expected one of `key_separator`, `prefix`, `target`"},
      {from_json_value<ExtractWithRegex>, R"({"Zz":0})",
       unknown + "expected one of `value`, `expr`, `keys`"},
      {from_json_value<ExtractWithCss>, R"({"Zz":0})",
       unknown + "expected one of `value`, `selector`, `key`, `attribute`, `html`, `all`"},
      {from_json_value<TransformParseXlsx>, R"({"Zz":0})",
       unknown + "expected one of `value`, `key`, `sheet`, `headers`, `limit`, `encoding`"},
      {from_json_value<TransformParsePdf>, R"({"Zz":0})",
       unknown + "expected one of `value`, `key`, `encoding`"},
      {from_json_value<AddJWT>, R"({"Zz":0})",
       unknown + "expected one of `key`, `secret`, `exp`, `data`"},
      {from_json_value<ReadJWT>, R"({"Zz":0})", unknown + "expected `key` or `token`"},
      {from_json_value<GenerateBytes>, R"({"Zz":0})", unknown + "expected `key` or `length`"},
      {from_json_value<TransformFilterSearch>, R"({"Zz":0})",
       unknown + "expected `target` or `conditions`"},
      {from_json_value<S3GeneratePresignedURL>, R"({"Zz":0})",
       unknown +
           "expected one of `operation`, `bucket`, `file_key`, `expiration_secs`, `endpoint`, "
           "`region`, `access_key_id`, `secret_access_key`, `key`, `json_path`"},
      {from_json_value<Assert>, R"({"Zz":0})",
       unknown +
           "expected one of `success_message`, `error_message`, `http_code_on_error`, "
           "`http_code_on_success`, `tests`"},
      {from_json_value<BetweenRange>, R"({"Zz":0})", unknown + "expected `min` or `max`"},
      {from_json_value<IsValidHmacConfig>, R"({"Zz":0})",
       unknown + "expected one of `secret`, `body`, `algorithm`, `prefix`, `encoding`"},
      {from_json_value<IsValidTotpConfig>, R"({"Zz":0})",
       unknown + "expected one of `secret`, `encoding`, `digits`, `period`, `algorithm`, `skew`"},
      {from_json_value<JwtVerifyConfig>, R"({"Zz":0})",
       unknown + "expected one of `secret`, `public_key`, `jwks_url`, `alg`, `iss`, `aud`"},
      {from_json_value<VerifySchema>, R"({"Zz":0})",
       unknown + "expected `disallow_unknown_keys` or `structure`"},
      {from_json_value<VerifySignature>, R"({"Zz":0})",
       unknown + "expected `public_key` or `signature`"},
      {from_json_value<FieldType>, R"({"Zz":0})",
       unknown + "expected one of `data_type`, `type`, `validate`"},
      {from_json_value<ContainsAny>, R"({"Zz":0})", unknown + "expected `allowed` or `disallowed`"},
      {from_json_value<ContainsAdv>, R"({"Zz":0})", unknown + "expected `values` or `at_least`"},
      {from_json_value<CompareValueTarget>, R"({"Zz":0})",
       unknown + "expected one of `target`, `data_type`, `ignore_fields`"},
      {from_json_value<CompareValueFilePath>, R"({"Zz":0})",
       unknown + "expected one of `file_path`, `data_type`, `ignore_fields`"},
  };
  // A non-fatal expectation, so one run reports all mismatching rows instead of stopping at the
  // first.
  for (const auto& c : cases) EXPECT_EQ(c.read(c.json), c.expected) << c.json;
}

// Required keys, field counts (the sequence form names the record and its number of keys) and
// the width of each number.
TEST(TransformTypes, RequiredKeysFieldCountsAndWidths) {
  // Many number rows sit one past a limit: 65536 for 16 bits, 4294967296 (2^32) for 32 bits and
  // 9223372036854775808 (2^63) for signed 64 bits. `skew` accepts 2^32, so it is wider than
  // `digits` in the same record. A bad value is reported before missing keys:
  // `{"expiration_secs":-1}` gives the range error although `endpoint` is absent too. Null is not
  // absence for `data` of `AddJWT`: null passes, while leaving the key out is an error.
  const MessageCase cases[] = {
      {from_json_value<Transform>, "[]",
       "invalid length 0, expected struct Transform with 49 elements"},
      {from_json_value<config::Test>, "{}", "ok"},
      {from_json_value<config::Test>, "[]",
       "invalid length 0, expected struct Test with 74 elements"},
      {from_json_value<config::Test>, R"({"contains":"a","contains_value":"b"})",
       "duplicate field `contains`"},
      {from_json_value<config::Test>, R"({"bcrypt_verify":"a","verify_bcrypt":"b"})", "ok"},
      {from_json_value<config::Test>, R"({"http_code_on_error":70000})",
       "invalid value: integer `70000`, expected u16"},
      {from_json_value<config::Test>, R"({"size_limit":1024})",
       "invalid type: integer `1024`, expected a string"},
      {from_json_value<HmacSign>, R"({"key":"k","data":"d"})", "missing field `secret`"},
      {from_json_value<HmacSign>, R"(["k","d","s",null])",
       "invalid length 4, expected struct HmacSign with 5 elements"},
      {from_json_value<EncryptValue>, R"({"key":"k","data":"d","nonce":"n"})",
       "missing field `secret_key`"},
      {from_json_value<DecryptValue>, R"({"key":"k","value":"v","nonce":"n"})",
       "missing field `tag`"},
      {from_json_value<DecryptValue>, R"(["k","v","n","t","s"])", "ok"},
      {from_json_value<TransformTotp>, R"({"key":"k"})", "missing field `secret`"},
      {from_json_value<TransformTotp>, R"({"secret":"s","key":"k","digits":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {from_json_value<TransformTotp>, R"({"secret":"s","key":"k","period":-1})",
       "invalid value: integer `-1`, expected u64"},
      {from_json_value<TransformMath>, R"({"decimal_places":2})", "missing field `expressions`"},
      {from_json_value<TransformMath>, R"({"expressions":{},"decimal_places":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {from_json_value<TransformMath>, R"({"expressions":null})",
       "invalid type: null, expected a map"},
      {from_json_value<TransformMath>, R"({"expressions":{},"eval_type":"Int"})",
       "unknown variant `Int`, expected one of `int`, `float`, `string`, `bool`"},
      {from_json_value<TransformMath>, R"([null,{}])",
       "invalid length 2, expected struct TransformMath with 5 elements"},
      {from_json_value<TransformAggregate>, "[]",
       "invalid length 0, expected struct TransformAggregate with 8 elements"},
      {from_json_value<TransformCompress>, R"({"value":""})", "missing field `key`"},
      {from_json_value<TransformCompress>, R"({"value":"","key":"k","level":-1})",
       "invalid value: integer `-1`, expected u32"},
      {from_json_value<TransformDecompress>, "[]",
       "invalid length 0, expected struct TransformDecompress with 5 elements"},
      {from_json_value<TransformReplaceValues>, R"({"target_value":null})",
       "invalid type: null, expected a string"},
      {from_json_value<TransformReplaceValues>, "[]",
       "invalid length 0, expected struct TransformReplaceValues with 6 elements"},
      {from_json_value<TransformPasswordGen>, R"({"key":"k"})", "missing field `length`"},
      {from_json_value<TransformPasswordGen>, R"({"key":"k","length":-1})",
       "invalid value: integer `-1`, expected usize"},
      {from_json_value<TransformPasswordGen>, "[]",
       "invalid length 0, expected struct TransformPasswordGen with 9 elements"},
      {from_json_value<CustomTransform>, R"({"key":"k"})", "missing field `json_path`"},
      {from_json_value<BcryptTransform>, R"(["hash","password",null])",
       "invalid length 3, expected struct BcryptTransform with 4 elements"},
      {from_json_value<BcryptTransform>, R"({"cost":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {from_json_value<TransformExtractArray>, "[]",
       "invalid length 0, expected struct TransformExtractArray with 4 elements"},
      {from_json_value<TransformFlatten>, R"({"prefix":"p"})", "missing field `key_separator`"},
      {from_json_value<TransformFlatten>, R"(["_"])",
       "invalid length 1, expected struct TransformFlatten with 3 elements"},
      {from_json_value<ExtractWithRegex>, R"({"value":"v","keys":[]})", "missing field `expr`"},
      {from_json_value<ExtractWithCss>, R"({"value":"v","key":"k"})", "missing field `selector`"},
      {from_json_value<ExtractWithCss>, R"(["", "a", "k"])",
       "invalid length 3, expected struct ExtractWithCss with 6 elements"},
      {from_json_value<TransformParseXlsx>, R"({"limit":5})", "missing field `value`"},
      {from_json_value<TransformParseXlsx>, R"({"value":"f","key":"r","limit":2.5})",
       "invalid type: floating point `2.5`, expected usize"},
      {from_json_value<TransformParsePdf>, R"(["file","rows",null])", "ok"},
      {from_json_value<AddJWT>, R"({"key":"k","secret":"s"})", "missing field `data`"},
      {from_json_value<AddJWT>, R"({"key":"k","secret":"s","data":null})", "ok"},
      {from_json_value<AddJWT>, R"(["k","s"])",
       "invalid length 2, expected struct AddJWT with 4 elements"},
      {from_json_value<ReadJWT>, R"({"token":"t"})", "missing field `key`"},
      {from_json_value<GenerateBytes>, R"({"key":"k"})", "missing field `length`"},
      {from_json_value<GenerateBytes>, R"({"key":"k","length":65536})",
       "invalid value: integer `65536`, expected u16"},
      {from_json_value<TransformFilterSearch>, R"({"target":"$.users"})",
       "missing field `conditions`"},
      {from_json_value<TransformFilterSearch>, R"({"conditions":{"age":18}})",
       "invalid type: integer `18`, expected struct Test"},
      {from_json_value<S3GeneratePresignedURL>,
       R"({"bucket":"b","file_key":"f","expiration_secs":1})",
       "missing field `endpoint`"},
      {from_json_value<S3GeneratePresignedURL>, R"({"expiration_secs":-1})",
       "invalid value: integer `-1`, expected u64"},
      {from_json_value<S3GeneratePresignedURL>, R"([null,"b","f",60,"e","r","a","s","url"])",
       "invalid length 9, expected struct S3GeneratePresignedURL with 10 elements"},
      {from_json_value<Assert>, R"(["a","b",1])",
       "invalid length 3, expected struct Assert with 5 elements"},
      {from_json_value<Assert>, R"({"http_code_on_error":65536})",
       "invalid value: integer `65536`, expected u16"},
      {from_json_value<BetweenRange>, R"({"max":1})", "missing field `min`"},
      {from_json_value<BetweenRange>, R"({"min":"1","max":2})",
       "invalid type: string \"1\", expected f64"},
      {from_json_value<BetweenRange>, R"([1])",
       "invalid length 1, expected struct BetweenRange with 2 elements"},
      {from_json_value<IsValidHmacConfig>, R"({"secret":"s"})", "missing field `body`"},
      {from_json_value<IsValidHmacConfig>, R"(["s","b"])",
       "invalid length 2, expected struct IsValidHmacConfig with 5 elements"},
      {from_json_value<IsValidTotpConfig>, R"({})", "missing field `secret`"},
      {from_json_value<IsValidTotpConfig>, R"({"secret":"s","digits":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {from_json_value<IsValidTotpConfig>, R"({"secret":"s","skew":4294967296})", "ok"},
      {from_json_value<IsValidTotpConfig>, R"(["s"])",
       "invalid length 1, expected struct IsValidTotpConfig with 6 elements"},
      {from_json_value<JwtVerifyConfig>, R"(["a","b","c","d","e"])",
       "invalid length 5, expected struct JwtVerifyConfig with 6 elements"},
      {from_json_value<VerifySchema>, R"({"disallow_unknown_keys":true})",
       "missing field `structure`"},
      {from_json_value<VerifySignature>, R"({"public_key":"p"})", "missing field `signature`"},
      {from_json_value<VerifySignature>, R"(["p"])",
       "invalid length 1, expected struct VerifySignature with 2 elements"},
      {from_json_value<FieldType>, R"({"type":"String","data_type":"Number"})",
       "duplicate field `data_type`"},
      {from_json_value<FieldType>, R"({"validate":null})", "missing field `data_type`"},
      {from_json_value<ContainsAdv>, R"({"values":[]})", "missing field `at_least`"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(c.json), c.expected) << c.json;
}

// The alternatives of each choice are tried in their declared order; the words are exact.
TEST(TransformTypes, ChoicesAndWords) {
  // When no alternative fits, the message names only the choice type and drops the reason.
  // `{"json_path":"$"}` read as a `CustomTransform` lacks its `key`, but read as a
  // `TransformConfig` it merely matches no variant. Giving both `target` and `file_path` fails
  // because each record refuses the other's key. For `ValueType`, a misspelled key inside
  // `validate` rules out `FieldType`, and the map form then fails as well, because the bare string
  // "String" is not a value type.
  const MessageCase cases[] = {
      {from_json_value<TransformConfig>, "5",
       "data did not match any variant of untagged enum TransformConfig"},
      {from_json_value<TransformConfig>, R"({"json_path":"$"})",
       "data did not match any variant of untagged enum TransformConfig"},
      {from_json_value<TransformConfig>, R"(["csv","$","x"])",
       "data did not match any variant of untagged enum TransformConfig"},
      {from_json_value<JwtConfig>, "true",
       "data did not match any variant of untagged enum JwtConfig"},
      {from_json_value<JwtConfig>, R"({"alg":"a","jwks_ur":"x"})",
       "data did not match any variant of untagged enum JwtConfig"},
      {from_json_value<CompareValue>, R"({"target":"a","file_path":"b"})",
       "data did not match any variant of untagged enum CompareValue"},
      {from_json_value<CompareValue>, R"({"target":"a","data_type":"JSON"})",
       "data did not match any variant of untagged enum CompareValue"},
      {from_json_value<ValueType>, R"("String")",
       "data did not match any variant of untagged enum ValueType"},
      {from_json_value<ValueType>, R"({"data_type":"String","validate":{"is_nul":true}})",
       "data did not match any variant of untagged enum ValueType"},
      {from_json_value<ValueType>, R"({"data_type":{"data_type":"String"}})", "ok"},
      {from_json_value<MathEvalType>, R"("double")",
       "unknown variant `double`, expected one of `int`, `float`, `string`, `bool`"},
      {from_json_value<DataType>, R"("jsonl")",
       "unknown variant `jsonl`, expected one of `text`, `json`, `ndjson`, `csv`, `xml`"},
      {from_json_value<CompareDataType>, R"("XML")",
       "unknown variant `XML`, expected one of `json`, `xml`, `string`"},
  };
  // The input text is added to a failure, as the messages of several rows are identical and would
  // not tell them apart.
  for (const auto& c : cases) EXPECT_EQ(c.read(c.json), c.expected) << c.json;

  // A mapping meant as Any or Advanced that fits neither is a plain value, not an error.
  struct Form { const char* json; std::size_t index; };
  // Index 0 is `ContainsAny`, 1 is `ContainsAdv` and 2 is the plain JSON value. `{}` and
  // `[null,null]` give 0 since both fields of `ContainsAny` are optional and it is tried first.
  // `[["a"],2]` fails there because 2 is not a list, then fits `ContainsAdv`. `{"values":["a"]}`
  // lacks `at_least`, -1 is out of range for it, and three items are too many for either two-field
  // record, so these fall through to 2. Reordering the alternatives would change these results.
  const Form forms[] = {
      {R"({})", 0},
      {R"([null,null])", 0},
      {R"({"values":["a"],"at_least":0})", 1},
      {R"([["a"],2])", 1},
      {R"({"values":["a"]})", 2},
      {R"({"allowed":["a"],"values":["b"]})", 2},
      {R"({"values":["a"],"at_least":-1})", 2},
      {R"([["a"],["b"],["c"]])", 2},
      {R"("admin")", 2},
  };
  for (const auto& f : forms) {
    // The parsed value is a named variable rather than a temporary, so it stays alive while `d`
    // reads from it.
    boost::json::value v = boost::json::parse(f.json);
    // Declared inside the loop so that no row sees the alternative chosen by the row before it.
    ContainOptions out;
    JsonValueDeserializer d(v);
    // A default-constructed variant already has index 0, so a failed read could pass for
    // `ContainsAny`; success is checked first. Unlike in the document checks, a fatal failure here
    // leaves the whole test, including the `ValueType` check below.
    ASSERT_TRUE(read_value(d, out)) << f.json;
    EXPECT_EQ(out.index(), f.index) << f.json;
  }

  // The table above only shows that this input is accepted; here the chosen alternative is
  // checked. The outer `data_type` holds an object where `FieldType` takes a string, so that form
  // fails and the text is read as a map. Its single entry happens to be named "data_type", and the
  // inner object, whose `data_type` is a string, is the real `FieldType`.
  ValueType structure;
  boost::json::value v = boost::json::parse(R"({"data_type":{"data_type":"String"}})");
  JsonValueDeserializer d(v);
  ASSERT_TRUE(read_value(d, structure));
  const auto& nested = *std::get<Box<ValueTypeMap>>(structure);
  // Reaches the inner object through the map, which proves that `data_type` was kept as an
  // ordinary entry name on the outer level and read as a field on the inner one.
  EXPECT_EQ(std::get<FieldType>(nested.at("data_type")).data_type, "String");
}

}  // namespace
}  // namespace corvane::config
