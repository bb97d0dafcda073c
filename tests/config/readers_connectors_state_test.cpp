// The state operation of an action: how the operation is named in every source, and the records of
// its five operations (StateGet, StateSet, StateSeen), read and written back.

#include <gtest/gtest.h>

#include <functional>

#include "config/types/action.hpp"
#include "readers_connectors_support.hpp"

namespace corvane::config {
namespace {

using namespace connector_tests;
using OptState = std::optional<StateAction>;

// Checks how a state operation is named, read and written in the JSON and YAML sources. An
// operation is a map with one key, or in YAML a tag, which selects one alternative of a variant;
// the settings below it are then read by one of three records. Get and delete share StateGet, set
// and advance share StateSet, so the name alone tells them apart after reading. The tables start
// with the naming and go on to the settings of each record. Separate tests then cover the nesting
// limit, repeated and tagged YAML operations, and writing from values built in code.
TEST(StateActionReading, OperationFormsInEverySource) {
  // The readers find a wrong number of operations at different moments, so the messages differ for
  // one input. With both `get` and `set` given, the JSON value tree and the YAML tree refuse the
  // map because it does not have a single key. YAML text counts the entries and reports length 2,
  // or 3 for three operations. JSON text reads the first operation and then insists on the closing
  // brace, so the comma gives "expected value". A bare "get" passes the name check and fails for
  // lack of settings, whereas "fetch" fails at the name.
  check_cases<OptState>({
      ok(kAll, R"({"seen": {"key": "feed", "id": "a1"}})", R"({"seen":{"key":"feed","id":"a1"}})"),
      ok(kAll, R"({"get": {"key": "k"}})", R"({"get":{"key":"k"}})"),
      ok(kAll, R"({"set": {"key": "k", "value": 1}})", R"({"set":{"key":"k","value":1}})"),
      ok(kAll, R"({"advance": {"key": "k", "value": 2}})", R"({"advance":{"key":"k","value":2}})"),
      ok(kAll, R"({"delete": {"key": "k"}})", R"({"delete":{"key":"k"}})"),
      ok(kAll, "null", "null"),
      ok(kYaml, "~", "null"),
      // YAML also names the operation by a tag on its settings.
      ok(kYaml, "!seen {key: feed, id: a1}", R"({"seen":{"key":"feed","id":"a1"}})"),
      ok(kYaml, "!advance\nkey: k\nvalue: 2\n", R"({"advance":{"key":"k","value":2}})"),
      ok(kYaml, "!delete {key: k}", R"({"delete":{"key":"k"}})"),
      // A name without settings, after the name itself was checked.
      err(kAll, R"("get")", "invalid type: unit variant, expected newtype variant"),
      err(kAll, R"("seen")", "invalid type: unit variant, expected newtype variant"),
      err(kAll, R"("fetch")",
          "unknown variant `fetch`, expected one of `get`, `set`, `advance`, `delete`, `seen`"),
      err(kAll, R"({"GET": {"key": "k"}})",
          "unknown variant `GET`, expected one of `get`, `set`, `advance`, `delete`, `seen`"),
      err(kYaml, "!fetch {key: k}",
          "unknown variant `fetch`, expected one of `get`, `set`, `advance`, `delete`, `seen`"),
      // Several operations, none, or a value of another kind.
      err(kJsonValue, R"({"get": {"key": "k"}, "set": {"key": "k", "value": 1}})",
          "invalid value: map, expected map with a single key"),
      err(kJsonValue, "{}", "invalid value: map, expected map with a single key"),
      err(kJsonValue, "5", "invalid type: integer `5`, expected string or map"),
      err(kJsonValue, R"([{"get": {"key": "k"}}])",
          "invalid type: sequence, expected string or map"),
      err(kJsonText, R"({"get": {"key": "k"}, "set": {"key": "k", "value": 1}})", "expected value"),
      err(kJsonText, R"({"get": {"key": "k"})", "EOF while parsing an object"),
      err(kJsonText, "5", "expected value"),
      err(kJsonText, "true", "expected value"),
      err(kJsonText, R"([{"get": {"key": "k"}}])", "expected value"),
      err(kYamlTree, R"({"get": {"key": "k"}, "set": {"key": "k", "value": 1}})",
          "invalid type: map, expected a leaf for empty enum, otherwise map naming the fields for "
          "enum"),
      err(kYamlTree, "{}",
          "invalid type: map, expected a leaf for empty enum, otherwise map naming the fields for "
          "enum"),
      err(kYamlTree, "5",
          "invalid type: integer `5`, expected a leaf for empty enum, otherwise map naming the "
          "fields "
          "for enum"),
      err(kYamlTree, "[get]",
          "invalid type: sequence, expected a leaf for empty enum, otherwise map naming the fields "
          "for "
          "enum"),
      err(kYamlText, R"({"get": {"key": "k"}, "set": {"key": "k", "value": 1}})",
          "invalid length 2, expected map containing 1 entry"),
      err(kYamlText, "{get: {key: a}, delete: {key: b}, seen: {key: c, id: d}}",
          "invalid length 3, expected map containing 1 entry"),
      err(kYamlText, "[get]", "invalid type: sequence, expected a YAML tag starting with '!'"),
      // The one key must be text.
      err(kYaml, "? [get]\n: {key: k}\n", "invalid type: sequence, expected string"),
      err(kYaml, "? {get: 1}\n: {key: k}\n", "invalid type: map, expected string"),
  });
}

// Covers the record with two required members, `key` and `id`. They must be present but may be
// empty, and a `ttl` such as "whenever" is accepted because it is kept as text and not parsed as a
// duration here.
TEST(StateActionReading, SeenSettings) {
  // Errors met while going through the keys come before the check for missing ones. {"Key": "k"}
  // is reported as an unknown field although `key` and `id` are missing as well, and a repeated
  // `ttl` is reported although `id` is absent. When both required members are missing, `key` is
  // named first. YAML text tells an empty value from a written `~`: the first acts as an empty
  // mapping and lacks `key`, the second is a unit value of the wrong type. The YAML tree treats
  // both as an empty mapping.
  check_cases<OptState>({
      ok(kAll, R"({"seen": {"key": "feed", "id": "a1", "namespace": null, "ttl": null}})",
         R"({"seen":{"key":"feed","id":"a1"}})"),
      ok(kAll, R"({"seen": {"key": "", "id": "", "namespace": "jobs", "ttl": "whenever"}})",
         R"({"seen":{"key":"","id":"","namespace":"jobs","ttl":"whenever"}})"),
      err(kAll, R"({"seen": {"id": "a1"}})", "missing field `key`"),
      err(kAll, R"({"seen": {"key": "feed"}})", "missing field `id`"),
      err(kAll, R"({"seen": {}})", "missing field `key`"),
      err(kAll, R"({"seen": {"key": "k", "id": "i", "skip_when_empty": true}})",
          "unknown field `skip_when_empty`, expected one of `key`, `id`, `namespace`, `ttl`"),
      err(kAll, R"({"seen": {"Key": "k"}})",
          "unknown field `Key`, expected one of `key`, `id`, `namespace`, `ttl`"),
      err(kJsonText, R"({"seen": {"key": "k", "ttl": null, "ttl": "1d"}})",
          "duplicate field `ttl`"),
      err(kYamlText, R"({"seen": {"key": "k", "key": "j"}})", R"(duplicate entry with key "key")"),
      // Settings of another kind: JSON refuses null, YAML reads an empty value as no entries.
      err(kJson, R"({"seen": null})", "invalid type: null, expected struct StateSeen"),
      err(kYamlTree, "seen: ~\n", "missing field `key`"),
      err(kYamlTree, "seen:\n", "missing field `key`"),
      err(kYamlText, "seen:\n", "missing field `key`"),
      err(kYamlText, "seen: ~\n", "invalid type: unit value, expected struct StateSeen"),
      err(kAll, R"({"seen": "feed"})", R"(invalid type: string "feed", expected struct StateSeen)"),
      err(kAll, R"({"seen": 5})", "invalid type: integer `5`, expected struct StateSeen"),
      err(kYamlText, "!seen\n", "missing field `key`"),
      // The sequence form exists in JSON only.
      ok(kJson, R"({"seen": ["feed", "a1", null, null]})", R"({"seen":{"key":"feed","id":"a1"}})"),
      err(kJson, R"({"seen": ["feed", "a1"]})",
          "invalid length 2, expected struct StateSeen with 4 elements"),
      err(kJson, R"({"seen": []})", "invalid length 0, expected struct StateSeen with 4 elements"),
      err(kJsonValue, R"({"seen": ["feed", "a1", null, null, 1]})",
          "invalid length 5, expected fewer elements in array"),
      err(kJsonText, R"({"seen": ["feed", "a1", null, null, 1]})", "trailing characters"),
      err(kYaml, R"({"seen": ["feed", "a1", null, null]})",
          "invalid type: sequence, expected struct StateSeen"),
      err(kYamlTree, "!seen [feed, a1, ~, ~]", "invalid type: sequence, expected struct StateSeen"),
      // Keys must be text; values of text fields too (except in YAML text).
      err(kYaml, "seen:\n  ? [key]\n  : k\n", "invalid type: sequence, expected field identifier"),
      ok(kYamlText, "seen: {key: 5, id: true}", R"({"seen":{"key":"5","id":"true"}})"),
      err(kYamlTree, "seen: {key: 5, id: true}", "invalid type: integer `5`, expected a string"),
      err(kJson, R"({"seen": {"key": 5, "id": "i"}})",
          "invalid type: integer `5`, expected a string"),
  });
}

// Get and delete are read by the same record, which is why a malformed delete is reported as
// StateGet and why delete accepts a `default` too. Only `key` is required, and `ttl` is unknown to
// this record although the other two state records have it.
TEST(StateActionReading, GetAndDeleteSettings) {
  // The `default` member takes a value of any shape and keeps its structure, as the nested {"a":
  // [1, "b"]} shows. A null default reads as no default and is left out when written back; the
  // writing test depends on this. In the sequence form the order is key, namespace, default, so
  // ["k", null, 5] sets the default to 5 and leaves the namespace unset.
  check_cases<OptState>({
      ok(kAll, R"({"get": {"key": "since", "default": "2024-01-01T00:00:00Z"}})",
         R"({"get":{"key":"since","default":"2024-01-01T00:00:00Z"}})"),
      ok(kAll, R"({"delete": {"key": "k", "default": {"a": [1, "b"]}}})",
         R"({"delete":{"key":"k","default":{"a":[1,"b"]}}})"),
      ok(kAll, R"({"get": {"key": "k", "namespace": "n", "default": null}})",
         R"({"get":{"key":"k","namespace":"n"}})"),
      ok(kYaml, "get:\n  key: k\n  default:\n", R"({"get":{"key":"k"}})"),
      err(kAll, R"({"get": {"key": "k", "ttl": "1h"}})",
          "unknown field `ttl`, expected one of `key`, `namespace`, `default`"),
      err(kAll, R"({"get": {"Key": "k"}})",
          "unknown field `Key`, expected one of `key`, `namespace`, `default`"),
      err(kAll, R"({"get": {"namespace": "n"}})", "missing field `key`"),
      err(kYaml, "get:\n", "missing field `key`"),
      err(kJson, R"({"get": {"key": null}})", "invalid type: null, expected a string"),
      err(kJson, R"({"delete": {"key": "k", "namespace": 3}})",
          "invalid type: integer `3`, expected a string"),
      ok(kJson, R"({"get": ["k", null, 5]})", R"({"get":{"key":"k","default":5}})"),
      err(kJson, R"({"get": ["k"]})", "invalid length 1, expected struct StateGet with 3 elements"),
      err(kJson, R"({"delete": []})", "invalid length 0, expected struct StateGet with 3 elements"),
      err(kJsonValue, R"({"get": ["k", null, 5, 1]})",
          "invalid length 4, expected fewer elements in array"),
      err(kJsonText, R"({"get": ["k", null, 5, 1]})", "trailing characters"),
      err(kYaml, R"({"get": ["k", null, 5]})", "invalid type: sequence, expected struct StateGet"),
      err(kAll, R"({"get": "k"})", R"(invalid type: string "k", expected struct StateGet)"),
      err(kJson, R"({"delete": null})", "invalid type: null, expected struct StateGet"),
  });
}

// Set and advance share a record in which `key` and `value` are required. For `value` a null is a
// legal value to store and is written back, so the reader must tell a null from an absent member;
// an absent one gives "missing field".
TEST(StateActionReading, SetAndAdvanceSettings) {
  // The largest signed 64-bit integer is 9223372036854775807, so the row one above it fails. It is
  // still an integer, hence "invalid value", while 1.5 and "3" are of the wrong kind and give
  // "invalid type". Negative and zero versions are kept, and a zero is not mistaken for unset. In
  // the last YAML text row the same `~` gives two results: the text "~" for the required key, but
  // null inside `value`, which has no fixed type.
  check_cases<OptState>({
      ok(kAll, R"({"set": {"key": "k", "value": null}})", R"({"set":{"key":"k","value":null}})"),
      ok(kAll, R"({"advance": {"key": "c", "value": {"at": 5}, "namespace": "", "ttl": "7d", )"
               R"("expected_version": -1}})",
         R"({"advance":{"key":"c","value":{"at":5},"namespace":"","ttl":"7d",)"
         R"("expected_version":-1}})"),
      ok(kAll, R"({"set": {"key": "k", "value": 1, "expected_version": 0}})",
         R"({"set":{"key":"k","value":1,"expected_version":0}})"),
      err(kAll, R"({"set": {"value": 1}})", "missing field `key`"),
      err(kAll, R"({"set": {"key": "k"}})", "missing field `value`"),
      err(kAll, R"({"advance": {}})", "missing field `key`"),
      err(kAll, R"({"set": {"Key": "k", "value": 1}})",
          "unknown field `Key`, expected one of `key`, `value`, `namespace`, `ttl`, "
          "`expected_version`"),
      err(kAll, R"({"set": {"key": "k", "value": 1, "version": 2}})",
          "unknown field `version`, expected one of `key`, `value`, `namespace`, `ttl`, "
          "`expected_version`"),
      err(kJsonText, R"({"set": {"key": "k", "namespace": null, "namespace": null}})",
          "duplicate field `namespace`"),
      ok(kJson, R"({"set": ["k", 1, null, null, 0]})",
         R"({"set":{"key":"k","value":1,"expected_version":0}})"),
      err(kJson, R"({"set": ["k", 1]})",
          "invalid length 2, expected struct StateSet with 5 elements"),
      err(kJsonValue, R"({"set": ["k", 1, null, null, 0, 1]})",
          "invalid length 6, expected fewer elements in array"),
      err(kJsonText, R"({"set": ["k", 1, null, null, 0, 1]})", "trailing characters"),
      err(kYaml, "set:\n", "missing field `key`"),
      err(kYaml, "set: []", "invalid type: sequence, expected struct StateSet"),
      err(kYamlText, "set: ''", R"(invalid type: string "", expected struct StateSet)"),
      err(kJson, R"({"set": null})", "invalid type: null, expected struct StateSet"),
      // expected_version: a signed 64-bit integer, no text.
      err(kAll, R"({"set": {"key": "k", "value": 1, "expected_version": "3"}})",
          R"(invalid type: string "3", expected i64)"),
      err(kAll, R"({"set": {"key": "k", "value": 1, "expected_version": 9223372036854775808}})",
          "invalid value: integer `9223372036854775808`, expected i64"),
      err(kAll, R"({"set": {"key": "k", "value": 1, "expected_version": 1.5}})",
          "invalid type: floating point `1.5`, expected i64"),
      // A text field given a number: its text in YAML text only.
      ok(kYamlText, "set: {key: 42, value: 1, ttl: 3600}",
         R"({"set":{"key":"42","value":1,"ttl":"3600"}})"),
      err(kYamlTree, "set: {key: k, value: 1, ttl: 3600}",
          "invalid type: integer `3600`, expected a string"),
      err(kJson, R"({"set": {"key": "k", "value": 1, "ttl": 3600}})",
          "invalid type: integer `3600`, expected a string"),
      ok(kAll, R"({"set": {"key": "k", "value": 1, "ttl": "3600"}})",
         R"({"set":{"key":"k","value":1,"ttl":"3600"}})"),
      // In YAML text the null words are texts for a required text field.
      ok(kYamlText, "set: {key: ~, value: [a, {b: ~}]}",
         R"({"set":{"key":"~","value":["a",{"b":null}]}})"),
      err(kYamlTree, "set: {key: ~, value: 1}", "invalid type: unit value, expected a string"),
  });
}

// The nesting budget of JSON text: the object naming the operation and the settings each take one
// level, so 125 enclosing arrays still read and 126 do not.
TEST(StateActionReading, JsonTextNestingCountsTheOperationObject) {
  // Builds the operation wrapped in the given number of arrays; a depth of 2 gives [[{"get":
  // {"key": "k"}}]].
  auto nested = [](int depth) {
    return std::string(static_cast<std::size_t>(depth), '[') + R"({"get": {"key": "k"}})" +
           std::string(static_cast<std::size_t>(depth), ']');
  };
  // Walks the arrays by hand because no config type has such a shape. The depth passed in must
  // equal the number of brackets in the text, since it alone decides when to stop opening arrays
  // and read the operation.
  auto read_nested = [](const std::string& text, int depth) -> Status {
    // Each array holds the next one; the innermost holds the state action.
    json::JsonCursor cursor(text);
    JsonTextDeserializer d(cursor);
    // A std::function gives the lambda a name it can call itself by. It captures by reference,
    // which holds because the calls finish before read_nested returns. With a depth of 2, the
    // calls run with left at 2, 1 and 0, and the last one reads the state.
    std::function<Status(Deserializer&, int)> level = [&](Deserializer& in, int left) -> Status {
      if (left == 0) {
        // The value read is dropped, as only the status is of interest here.
        OptState state;
        return read_value(in, state);
      }
      detail::SeqVisitor v([&](SeqAccess& seq) -> Status {
        // Asks for one element and not for a second, which matches the text, where each array
        // holds exactly one.
        auto more = seq.next_element([&](Deserializer& e) { return level(e, left - 1); });
        // Hands an error from a deeper level outward unchanged, so the limit hit at the innermost
        // object reaches the caller with its own message.
        if (!more) return std::unexpected(more.error());
        return {};
      });
      return in.read_seq(v);
    };
    return level(d, depth);
  };
  // With the two levels of the operation object and its settings, 125 arrays make 127 levels,
  // which is within the budget; 126 arrays make 128, which is not. Testing both sides pins the
  // limit exactly, so a change that adds or saves one level for the operation is noticed.
  EXPECT_TRUE(read_nested(nested(125), 125));
  auto st = read_nested(nested(126), 126);
  ASSERT_FALSE(st);
  EXPECT_EQ(bare_message(st.error().message), "recursion limit exceeded");
}

// Gaps of the shared YAML text reader, shown by the state operation.
TEST(StateActionReading, YamlTextTagsAndRepeatedOperationKeys) {
  // Settings under the operation's tag are named by their own kind once the tag has named the
  // operation (the reader names them "enum").
  check_cases<OptState>({
      err(kYamlText, "!seen [feed, a1, ~, ~]", "invalid type: sequence, expected struct StateSeen"),
      // Every mapping refuses a repeated key, the one naming the operation too (the reader counts
      // two entries).
      err(kYamlText, "{get: {key: a}, get: {key: b}}", R"(duplicate entry with key "get")"),
  });
}

// Starts from values built in code, not from text, and so reaches states that reading does not
// produce, such as a default that is present and holds null. Members that were never set must not
// appear in the output, not even as null.
TEST(StateActionWriting, OptionalSettingsAreLeftOut) {
  struct Row {
    StateAction state;
    const char* json;
  };
  // Just the two required members are given here; the optional ones stay unset until assigned, so
  // that each row can show which of them are written.
  StateSet set{.key = "cursor", .value = 10};
  set.ttl = "1h";
  StateSet advance{.key = "c", .value = boost::json::array{1}};
  advance.namespace_ = "jobs";
  // Zero is chosen because a writer that tested the number instead of its presence would leave it
  // out.
  advance.expected_version = 0;
  StateGet get{.key = "k"};
  StateGet del{.key = "k"};
  // Assigns a JSON null as a present value; leaving the member alone, as `get` does, would mean no
  // default at all.
  del.default_ = boost::json::value(nullptr);
  StateSeen seen{.key = "feed", .id = "a1"};
  seen.ttl = "7d";
  // The alternative is chosen by index because its type is not enough: StateGet and StateSet each
  // occur twice in the variant. The indexes are 0 get, 1 set, 2 advance, 3 delete and 4 seen, the
  // same order as in the unknown-variant message. Reordering the variant would make these rows
  // write a different operation name or stop them from compiling.
  const Row rows[] = {
      {StateAction(std::in_place_index<1>, set), R"({"set":{"key":"cursor","value":10,)"
                                                 R"("ttl":"1h"}})"},
      {StateAction(std::in_place_index<2>, advance),
       R"({"advance":{"key":"c","value":[1],"namespace":"jobs","expected_version":0}})"},
      {StateAction(std::in_place_index<0>, get), R"({"get":{"key":"k"}})"},
      // A default held as JSON null is a value of its own and is written.
      {StateAction(std::in_place_index<3>, del), R"({"delete":{"key":"k","default":null}})"},
      {StateAction(std::in_place_index<4>, seen),
       R"({"seen":{"key":"feed","id":"a1","ttl":"7d"}})"},
  };
  for (const auto& r : rows) {
    // Compares the exact text, so the order of the members counts as well: for `advance` it is
    // key, value, namespace and then expected_version, with the unset `ttl` left out between the
    // last two.
    EXPECT_EQ(to_json_text(r.state), r.json);
    // What is written reads back the same.
    auto back = read_in<StateAction>(kJsonText, r.json);
    // Stops before `back` is dereferenced below, which is valid only if the read succeeded.
    ASSERT_TRUE(back) << back.error();
    // Delete, index 3, is left out of the comparison: its null default is written as null but
    // reads back as unset, so the two values are not equal. For this row it is enough that the
    // text reads.
    if (r.state.index() != 3) {
      EXPECT_TRUE(*back == r.state) << r.json;
    }
  }
}

}  // namespace
}  // namespace corvane::config
