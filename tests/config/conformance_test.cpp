// The reading rules that every configuration source shares, as one table per rule: each row is a
// document and what each source makes of it, decorations included. Most documents are both YAML
// and JSON and go to all five sources; a source the document is not written for has no cell.

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/model/choice.hpp"
#include "config/model/record.hpp"
#include "config/read_sources.hpp"

namespace corvane::config {
namespace {

enum class Level { Low, High };

}  // namespace

template <>
inline const WordEnum word_enum<Level>{"Level", {"low", "high"}};

namespace {

// A nested record of two keys (the "or" wording of the unknown-field message).
#define PAIR_FIELDS(F)  \
  F(std::string, key, ) \
  F(std::optional<std::uint8_t>, level, )
struct Pair {
  CORVANE_RECORD_FIELDS(PAIR_FIELDS)
  bool operator==(const Pair&) const = default;
};
CORVANE_RECORD_INFO(Pair, PAIR_FIELDS)

// A record refusing unknown keys with one field of each class.
#define STRICT_FIELDS(F)                     \
  F(std::string, name, .alias("title"))      \
  F(std::uint16_t, port, )                   \
  F(bool, enabled, .default_value(true))     \
  F(std::optional<std::string>, note, )      \
  F(std::optional<Pair>, pair, )             \
  F(std::vector<Pair>, pairs, .default_value(std::vector<Pair>{}))
struct Strict {
  CORVANE_RECORD_FIELDS(STRICT_FIELDS)
  bool operator==(const Strict&) const = default;
};
CORVANE_RECORD_INFO(Strict, STRICT_FIELDS, .refuse_unknown())

// An untagged choice: a number, else a pair.
struct Limit : std::variant<std::uint16_t, Pair> {
  using variant::variant;
  static constexpr std::string_view choice_name = "Limit";
};

// A record skipping unknown keys, with a map, a word and an untagged choice.
#define LOOSE_FIELDS(F)                                                    \
  F(NameMap<std::string>, labels, .default_value(NameMap<std::string>{})) \
  F(std::optional<Level>, level, )                                         \
  F(std::optional<Limit>, limit, )
struct Loose {
  CORVANE_RECORD_FIELDS(LOOSE_FIELDS)
  bool operator==(const Loose&) const = default;
};
CORVANE_RECORD_INFO(Loose, LOOSE_FIELDS, .skip_unknown())

// The settings of each alternative of the tagged choice: a record of one key.
#define TARGET_FIELDS(F) F(std::string, key, )
struct Target {
  CORVANE_RECORD_FIELDS(TARGET_FIELDS)
  bool operator==(const Target&) const = default;
};
CORVANE_RECORD_INFO(Target, TARGET_FIELDS)

struct Op : std::variant<Target, Target> {
  using variant::variant;
  static constexpr std::string_view choice_name = "Op";
  static constexpr std::array<std::string_view, 2> tags{"get", "drop"};
};

using Reader = std::string (*)(Source, std::string_view);
template <class T>
constexpr Reader as = &message_from<T>;

// What one source gives: "ok" or the message; none where the source does not take the document.
using Cell = std::optional<std::string>;
constexpr std::nullopt_t na = std::nullopt;

constexpr std::array<Source, 5> kSources = {Source::YamlText, Source::YamlTree, Source::JsonValue,
                                            Source::JsonText, Source::Content};

struct Row {
  Reader read;
  std::string doc;
  // In the order of kSources: YAML text, YAML tree, JSON value, JSON text, buffered content.
  std::array<Cell, 5> expected;
};

void check(std::span<const Row> rows) {
  for (const Row& row : rows) {
    for (std::size_t i = 0; i < kSources.size(); ++i) {
      if (!row.expected[i]) continue;
      EXPECT_EQ(row.read(kSources[i], row.doc), *row.expected[i])
          << source_name(kSources[i]) << " reading\n"
          << row.doc;
    }
  }
}

const std::string kStrictKeys =
    "expected one of `name`, `title`, `port`, `enabled`, `note`, `pair`, `pairs`";
const std::string kNoLimit = "data did not match any variant of untagged enum Limit";
const std::string kLeaf =
    "expected a leaf for empty enum, otherwise map naming the fields for enum";

// A mapping holding `levels` nested collections, itself included: {"x": [[...]]}.
std::string nested(int levels) {
  return R"({"x": )" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
}

// A mapping of `levels` anchored lists, each holding ten aliases of the one before.
std::string aliases_nested(int levels) {
  std::string doc = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char name = 'b'; name < 'a' + levels; ++name) {
    doc += std::string(1, name) + ": &" + name + " [";
    for (int i = 0; i < 10; ++i) doc += std::string(i ? ", *" : "*") + static_cast<char>(name - 1);
    doc += "]\n";
  }
  return doc;
}

TEST(ReadingConformance, UnknownKeys) {
  const std::string name = "unknown field `Name`, " + kStrictKeys;
  const std::string blank = "unknown field `name `, " + kStrictKeys;
  const std::string lvl = "unknown field `lvl`, expected `key` or `level`";
  const std::string x = "unknown field `x`, expected `key`";
  const Row rows[] = {
      // One-of, or- and single-key wordings; keys match byte for byte.
      {as<Strict>, R"({"name": "a", "port": 1, "Name": "b"})",
       {name + " at line 1 column 26", name, name, name + " at line 1 column 31", name}},
      {as<Strict>, R"({"name ": "a", "port": 1})",
       {blank + " at line 1 column 2", blank, blank, blank + " at line 1 column 8", blank}},
      {as<Strict>, R"({"name": "a", "port": 1, "pair": {"key": "k", "lvl": 1}})",
       {"pair: " + lvl + " at line 1 column 47", lvl, lvl, lvl + " at line 1 column 51", lvl}},
      {as<Op>, R"({"get": {"key": "a", "x": 1}})",
       {"get: " + x + " at line 1 column 22", x, x, x + " at line 1 column 24", x}},
      // The first failure in document order wins.
      {as<Strict>, R"({"port": "x", "bogus": 1})",
       {R"(port: invalid type: string "x", expected u16 at line 1 column 10)",
        R"(invalid type: string "x", expected u16)", R"(invalid type: string "x", expected u16)",
        R"(invalid type: string "x", expected u16 at line 1 column 12)",
        R"(invalid type: string "x", expected u16)"}},
      {as<Strict>, R"({"bogus": 1, "port": "x"})",
       {"unknown field `bogus`, " + kStrictKeys + " at line 1 column 2",
        "unknown field `bogus`, " + kStrictKeys, "unknown field `bogus`, " + kStrictKeys,
        "unknown field `bogus`, " + kStrictKeys + " at line 1 column 8",
        "unknown field `bogus`, " + kStrictKeys}},
      // A record that skips unknown keys passes over them and their values.
      {as<Loose>, R"({"Labels": 5, "other": [1, {"a": [2]}], "name ": "a"})",
       {"ok", "ok", "ok", "ok", "ok"}},
      // Keys must be text: YAML text takes any scalar key by its text, the tree only strings.
      {as<Loose>, "{5: 1}",
       {"ok", "invalid type: integer `5`, expected field identifier", na, na, na}},
      {as<Strict>, "{[a]: 1}",
       {"invalid type: sequence, expected field identifier at line 1 column 2",
        "invalid type: sequence, expected field identifier", na, na, na}},
  };
  check(rows);
}

TEST(ReadingConformance, RepeatedKeys) {
  const std::string twice = "duplicate field `name`";
  const Row rows[] = {
      // A field given twice: through its alias in every source; by its key only in JSON text,
      // as YAML refuses the repeated key first and a JSON value holds each member once.
      {as<Strict>, R"({"name": "a", "title": "b", "port": 1})",
       {twice, twice, twice, twice + " at line 1 column 21", twice}},
      {as<Strict>, "# c\nname: a\ntitle: b\nport: 1\n",
       {twice + " at line 2 column 1", twice, na, na, na}},
      {as<Strict>, R"({"name": "a", "port": 1, "note": null, "note": "b"})",
       {R"(duplicate entry with key "note")", R"(duplicate entry with key "note")", "ok",
        "duplicate field `note` at line 1 column 45", "ok"}},
      // Inside a map field JSON text keeps the later value.
      {as<Loose>, R"({"labels": {"a": "1", "a": "2"}})",
       {R"(labels: duplicate entry with key "a" at line 1 column 12)",
        R"(labels: duplicate entry with key "a" at line 1 column 12)", "ok", "ok", "ok"}},
      // The duplicate-entry message names the repeated key as what it reads as.
      {as<Loose>, "name: a\n\"name\": b\n",
       {R"(duplicate entry with key "name")", R"(duplicate entry with key "name")", na, na, na}},
      {as<Loose>, "\"a\\\"b\": 1\n'a\"b': 2\n",
       {R"(duplicate entry with key "a\"b")", R"(duplicate entry with key "a\"b")", na, na, na}},
      {as<Loose>, "\"a\\tb\": 1\n\"a\\tb\": 2\n",
       {R"(duplicate entry with key "a\tb")", R"(duplicate entry with key "a\tb")", na, na, na}},
      {as<Loose>, "~: 1\n~: 2\n",
       {"duplicate entry with null key", "duplicate entry with null key", na, na, na}},
      {as<Loose>, "true: 1\ntrue: 2\n",
       {"duplicate entry with key `true`", "duplicate entry with key `true`", na, na, na}},
      {as<Loose>, "5: 1\n5: 2\n",
       {"duplicate entry with key 5", "duplicate entry with key 5", na, na, na}},
      {as<Loose>, "1.5: 1\n1.5: 2\n",
       {"duplicate entry with key 1.5", "duplicate entry with key 1.5", na, na, na}},
      // YAML text compares key texts; the tree compares the values the keys read as.
      {as<Loose>, "~: 1\nnull: 2\n", {"ok", "duplicate entry with null key", na, na, na}},
      {as<Loose>, "5: 1\n0x5: 2\n", {"ok", "duplicate entry with key 5", na, na, na}},
      // Placed at the mapping holding the keys, with its path.
      {as<Strict>, "port: 1\npair:\n  key: a\n  key: b\n",
       {R"(pair: duplicate entry with key "key" at line 3 column 3)",
        R"(pair: duplicate entry with key "key" at line 3 column 3)", na, na, na}},
  };
  check(rows);

  Loose loose;
  ASSERT_TRUE(read_from<Source::JsonText>(R"({"labels": {"a": "1", "a": "2"}})", loose));
  EXPECT_EQ(loose.labels, (NameMap<std::string>{{"a", "2"}}));
}

TEST(ReadingConformance, MissingFieldsAndRecordShapes) {
  const std::string missing = "missing field `name`";
  const std::string seq = "invalid type: sequence, expected struct Strict";
  const Row rows[] = {
      // Reported after the last entry, at the mapping: no position at line 1 column 1.
      {as<Strict>, R"({"port": 1})",
       {missing, missing, missing, missing + " at line 1 column 11", missing}},
      {as<Strict>, "# c\nport: 1\n", {missing + " at line 2 column 1", missing, na, na, na}},
      {as<Strict>, R"({"name": "a", "port": 1, "pair": {"level": 1}})",
       {"pair: missing field `key` at line 1 column 34", "missing field `key`",
        "missing field `key`", "missing field `key` at line 1 column 45", "missing field `key`"}},
      // YAML refuses a sequence as a record; JSON reads it in the sequence form.
      {as<Strict>, "- a\n", {seq, seq, na, na, na}},
      // An empty YAML node reads as a record without entries; ~ does so only in the tree.
      {as<Strict>, "---\n", {missing + " at line 2 column 1", missing, na, na, na}},
      {as<Strict>, "name: a\nport: 1\npairs:\n  -\n",
       {"pairs[0]: missing field `key` at line 4 column 4", "missing field `key`", na, na, na}},
      {as<Op>, "get:\n", {"get: missing field `key` at line 1 column 5", "missing field `key`",
                          na, na, na}},
      {as<Strict>, "~\n",
       {"invalid type: unit value, expected struct Strict", missing, na, na, na}},
      {as<Strict>, "null",
       {"invalid type: unit value, expected struct Strict", missing,
        "invalid type: null, expected struct Strict",
        "invalid type: null, expected struct Strict at line 1 column 4",
        "invalid type: unit value, expected struct Strict"}},
      {as<Strict>, "5",
       {"invalid type: integer `5`, expected struct Strict",
        "invalid type: integer `5`, expected struct Strict",
        "invalid type: integer `5`, expected struct Strict",
        "invalid type: integer `5`, expected struct Strict at line 1 column 1",
        "invalid type: integer `5`, expected struct Strict"}},
      // Exactly one document.
      {as<Strict>, "",
       {"EOF while parsing a value", "EOF while parsing a value", na,
        "EOF while parsing a value at line 1 column 0", na}},
      {as<Strict>, "name: a\n---\nname: b\n",
       {"deserializing from YAML containing more than one document is not supported",
        "deserializing from YAML containing more than one document is not supported", na, na, na}},
  };
  check(rows);
}

// What each source names the value it met ("unit value" for a YAML null, "null" for a JSON one),
// and which values are of the right kind but out of range.
TEST(ReadingConformance, InvalidTypesAndValues) {
  // The message from each source for a value of `port` (column 23 in YAML, `json_column` in JSON
  // text), found as `found` in YAML and in JSON.
  auto port = [](std::string yaml_found, std::string json_found, int json_column,
                 std::string kind = "invalid type") {
    const std::string yaml = kind + ": " + yaml_found + ", expected u16";
    const std::string json = kind + ": " + json_found + ", expected u16";
    return std::array<Cell, 5>{"port: " + yaml + " at line 1 column 23", yaml, json,
                               json + " at line 1 column " + std::to_string(json_column), yaml};
  };
  const Row rows[] = {
      {as<Strict>, R"({"name": "a", "port": true})", port("boolean `true`", "boolean `true`", 26)},
      {as<Strict>, R"({"name": "a", "port": 2.0})",
       port("floating point `2.0`", "floating point `2.0`", 25)},
      {as<Strict>, R"({"name": "a", "port": 2.5})",
       port("floating point `2.5`", "floating point `2.5`", 25)},
      {as<Strict>, R"({"name": "a", "port": "80"})", port(R"(string "80")", R"(string "80")", 26)},
      {as<Strict>, R"({"name": "a", "port": null})", port("unit value", "null", 26)},
      {as<Strict>, R"({"name": "a", "port": [1]})", port("sequence", "sequence", 22)},
      {as<Strict>, R"({"name": "a", "port": {"a": 1}})", port("map", "map", 22)},
      {as<Strict>, R"({"name": "a", "port": 70000})",
       port("integer `70000`", "integer `70000`", 27, "invalid value")},
      // A negative number for an unsigned field is out of range, YAML text included.
      {as<Strict>, R"({"name": "a", "port": -1})",
       {"port: invalid value: integer `-1`, expected u16 at line 1 column 23",
        "invalid value: integer `-1`, expected u16", "invalid value: integer `-1`, expected u16",
        "invalid value: integer `-1`, expected u16 at line 1 column 24",
        "invalid value: integer `-1`, expected u16"}},
      {as<Strict>, R"({"name": "a", "port": 1, "pairs": [{"key": "k", "level": 300}]})",
       {"pairs[0].level: invalid value: integer `300`, expected u8 at line 1 column 58",
        "invalid value: integer `300`, expected u8", "invalid value: integer `300`, expected u8",
        "invalid value: integer `300`, expected u8 at line 1 column 60",
        "invalid value: integer `300`, expected u8"}},
      // A YAML scalar is named as YAML reads it.
      {as<Strict>, "name: a\nport: 1\nenabled: 0x1f\n",
       {"enabled: invalid type: integer `31`, expected a boolean at line 3 column 10",
        "invalid type: integer `31`, expected a boolean", na, na, na}},
      {as<Strict>, "name: a\nport: 1\nenabled: 1e3\n",
       {"enabled: invalid type: floating point `1000.0`, expected a boolean at line 3 column 10",
        "invalid type: floating point `1000.0`, expected a boolean", na, na, na}},
      {as<Strict>, "name: a\nport: 1\nenabled: 'true'\n",
       {R"(enabled: invalid type: string "true", expected a boolean at line 3 column 10)",
        R"(invalid type: string "true", expected a boolean)", na, na, na}},
      {as<Strict>, "name: a\nport:\n",
       {"port: invalid type: unit value, expected u16 at line 2 column 6",
        "invalid type: unit value, expected u16", na, na, na}},
      // YAML text takes any scalar as text; the other sources want a string.
      {as<Strict>, R"({"name": true, "port": 1})",
       {"ok", "invalid type: boolean `true`, expected a string",
        "invalid type: boolean `true`, expected a string",
        "invalid type: boolean `true`, expected a string at line 1 column 13",
        "invalid type: boolean `true`, expected a string"}},
      {as<Strict>, R"({"name": 5, "port": 1})",
       {"ok", "invalid type: integer `5`, expected a string",
        "invalid type: integer `5`, expected a string",
        "invalid type: integer `5`, expected a string at line 1 column 10",
        "invalid type: integer `5`, expected a string"}},
      {as<Strict>, R"({"name": ["a"], "port": 1})",
       {"name: invalid type: sequence, expected a string at line 1 column 10",
        "invalid type: sequence, expected a string", "invalid type: sequence, expected a string",
        "invalid type: sequence, expected a string at line 1 column 9",
        "invalid type: sequence, expected a string"}},
      {as<Strict>, R"({"name": {"a": 1}, "port": 1})",
       {"name: invalid type: map, expected a string at line 1 column 10",
        "invalid type: map, expected a string", "invalid type: map, expected a string",
        "invalid type: map, expected a string at line 1 column 9",
        "invalid type: map, expected a string"}},
      // Integers in YAML: hexadecimal and a leading +; booleans: true and false in any case.
      {as<Strict>, "name: a\nport: 0x50\n", {"ok", "ok", na, na, na}},
      {as<Strict>, "name: a\nport: +80\nenabled: TRUE\n", {"ok", "ok", na, na, na}},
  };
  check(rows);
}

TEST(ReadingConformance, SequenceForm) {
  const std::string seq = "invalid type: sequence, expected struct Strict";
  auto shorter = [&](int position, int json_column) {
    const std::string m =
        "invalid length " + std::to_string(position) + ", expected struct Strict with 6 elements";
    return std::array<Cell, 5>{seq, seq, m, m + " at line 1 column " + std::to_string(json_column),
                               m};
  };
  const Row rows[] = {
      // Optional fields must stand in the array; defaulted ones may be left off the end.
      {as<Strict>, "[]", shorter(0, 2)},
      {as<Strict>, R"(["a"])", shorter(1, 5)},
      {as<Strict>, R"(["a", 1])", shorter(3, 8)},
      {as<Strict>, R"(["a", 1, false, null])", shorter(4, 21)},
      {as<Strict>, R"(["a", 1, false, null, null])", {seq, seq, "ok", "ok", "ok"}},
      {as<Strict>, R"(["a", 1, false, null, null, []])", {seq, seq, "ok", "ok", "ok"}},
      {as<Strict>, R"(["a", 1, false, null, null, [], 7])",
       {seq, seq, "invalid length 7, expected fewer elements in array",
        "trailing characters at line 1 column 33",
        "invalid length 7, expected 6 elements in sequence"}},
      {as<Strict>, R"(["a", 1, false, null, null, [], ])",
       {seq, seq, na, "trailing comma at line 1 column 33", na}},
  };
  check(rows);
}

// Null is none for optional fields everywhere; elsewhere YAML text takes a null scalar as text
// where text is wanted, and the tree reads it as an empty list, map or record.
TEST(ReadingConformance, Nulls) {
  const Row rows[] = {
      {as<Strict>, R"({"name": "a", "port": 1, "note": null, "pair": null})",
       {"ok", "ok", "ok", "ok", "ok"}},
      {as<Strict>, "name: a\nport: 1\nnote:\npair: ~\n", {"ok", "ok", na, na, na}},
      {as<Strict>, "name: a\nport: 1\nnote: !!null NULL\n", {"ok", "ok", na, na, na}},
      {as<Strict>, "name: a\nport: 1\nnote: !!null\n",
       {R"(note: invalid value: string "", expected null at line 3 column 7)",
        R"(note: invalid value: string "", expected null at line 3 column 7)", na, na, na}},
      {as<Strict>, "name: a\nport: 1\nnote: !!null x\n",
       {R"(note: invalid value: string "x", expected null at line 3 column 7)",
        R"(note: invalid value: string "x", expected null at line 3 column 7)", na, na, na}},
      // A quoted null is text.
      {as<Strict>, "name: a\nport: 1\nnote: \"null\"\n", {"ok", "ok", na, na, na}},
      {as<Strict>, "name: a\nport: 1\npair: \"null\"\n",
       {R"(pair: invalid type: string "null", expected struct Pair at line 3 column 7)",
        R"(invalid type: string "null", expected struct Pair)", na, na, na}},
      // Required text.
      {as<Strict>, R"({"name": null, "port": 1})",
       {"ok", "invalid type: unit value, expected a string",
        "invalid type: null, expected a string",
        "invalid type: null, expected a string at line 1 column 13",
        "invalid type: unit value, expected a string"}},
      {as<Strict>, "name:\nport: 1\n", {"ok", "invalid type: unit value, expected a string", na,
                                        na, na}},
      // Defaulted, not optional: a null is refused.
      {as<Strict>, R"({"name": "a", "port": 1, "enabled": null})",
       {"enabled: invalid type: unit value, expected a boolean at line 1 column 37",
        "invalid type: unit value, expected a boolean", "invalid type: null, expected a boolean",
        "invalid type: null, expected a boolean at line 1 column 40",
        "invalid type: unit value, expected a boolean"}},
      // Lists and list elements.
      {as<Strict>, R"({"name": "a", "port": 1, "pairs": null})",
       {"pairs: invalid type: unit value, expected a sequence at line 1 column 35", "ok",
        "invalid type: null, expected a sequence",
        "invalid type: null, expected a sequence at line 1 column 38",
        "invalid type: unit value, expected a sequence"}},
      {as<Strict>, "name: a\nport: 1\npairs:\n", {"ok", "ok", na, na, na}},
      {as<Strict>, R"({"name": "a", "port": 1, "pairs": [null]})",
       {"pairs[0]: invalid type: unit value, expected struct Pair at line 1 column 36",
        "missing field `key`", "invalid type: null, expected struct Pair",
        "invalid type: null, expected struct Pair at line 1 column 39",
        "invalid type: unit value, expected struct Pair"}},
      // Maps and map values.
      {as<Loose>, R"({"labels": null})",
       {"labels: invalid type: unit value, expected a map at line 1 column 12", "ok",
        "invalid type: null, expected a map",
        "invalid type: null, expected a map at line 1 column 15",
        "invalid type: unit value, expected a map"}},
      {as<Loose>, "labels:\n", {"ok", "ok", na, na, na}},
      {as<Loose>, R"({"labels": {"a": null}})",
       {"ok", "invalid type: unit value, expected a string",
        "invalid type: null, expected a string",
        "invalid type: null, expected a string at line 1 column 21",
        "invalid type: unit value, expected a string"}},
      // An optional word or choice: null is none before the word or alternatives are tried.
      {as<Loose>, R"({"level": null, "limit": null})", {"ok", "ok", "ok", "ok", "ok"}},
      {as<Loose>, "level:\nlimit: ~\n", {"ok", "ok", na, na, na}},
  };
  check(rows);

  // What YAML text reads where the rows above say "ok": text, or none for an optional field.
  Strict strict;
  ASSERT_TRUE(read_from<Source::YamlText>("name: ~\nport: 1\nnote: \"null\"\n", strict));
  EXPECT_EQ(strict.name, "~");
  EXPECT_EQ(strict.note, "null");
  ASSERT_TRUE(read_from<Source::YamlText>("name:\nport: 1\nnote:\npair: ~\n", strict));
  EXPECT_EQ(strict.name, "");
  EXPECT_FALSE(strict.note);
  EXPECT_FALSE(strict.pair);
}

TEST(ReadingConformance, WordShapes) {
  const std::string unknown = "unknown variant `Low`, expected `low` or `high`";
  const Row rows[] = {
      // Accepted: the word as a scalar, as a tag, as the one key of a mapping.
      {as<Level>, R"("low")", {"ok", "ok", "ok", "ok", "ok"}},
      {as<Level>, "'low'", {"ok", "ok", na, na, na}},
      {as<Level>, "!low", {"ok", "ok", na, na, na}},
      {as<Level>, "!low ~", {"ok", "ok", na, na, na}},
      {as<Level>, R"({"low": null})", {"ok", "ok", "ok", "ok", "ok"}},
      {as<Level>, "low:\n", {"ok", "ok", na, na, na}},
      // Words are exact.
      {as<Level>, R"("Low")",
       {unknown, unknown, unknown, unknown + " at line 1 column 5", unknown}},
      {as<Level>, R"({"Low": null})",
       {unknown + " at line 1 column 2", unknown, unknown, unknown + " at line 1 column 6",
        unknown}},
      {as<Level>, "!Low", {unknown, unknown, na, na, na}},
      // Other shapes.
      {as<Level>, R"(["low"])",
       {"invalid type: sequence, expected a YAML tag starting with '!'",
        "invalid type: sequence, " + kLeaf, "invalid type: sequence, expected string or map",
        "expected value at line 1 column 1", "invalid type: sequence, expected string or map"}},
      {as<Level>, "5",
       {"unknown variant `5`, expected `low` or `high`", "invalid type: integer `5`, " + kLeaf,
        "invalid type: integer `5`, expected string or map", "expected value at line 1 column 1",
        "invalid type: integer `5`, expected string or map"}},
      {as<Level>, "null",
       {"unknown variant `null`, expected `low` or `high`", "invalid type: unit value, " + kLeaf,
        "invalid type: null, expected string or map", "expected value at line 1 column 1",
        "invalid type: unit value, expected string or map"}},
      {as<Level>, "{}",
       {"invalid length 0, expected map containing 1 entry", "invalid type: map, " + kLeaf,
        "invalid value: map, expected map with a single key", "expected value at line 1 column 2",
        "invalid value: map, expected map with a single key"}},
      {as<Level>, R"({"low": null, "high": null})",
       {"invalid length 2, expected map containing 1 entry", "invalid type: map, " + kLeaf,
        "invalid value: map, expected map with a single key", "expected value at line 1 column 12",
        "invalid value: map, expected map with a single key"}},
      {as<Level>, "{[a]: ~}",
       {"invalid type: sequence, expected string at line 1 column 2",
        "invalid type: sequence, expected string", na, na, na}},
      {as<Level>, "{5: ~}",
       {"unknown variant `5`, expected `low` or `high` at line 1 column 2",
        "invalid type: integer `5`, expected string", na, na, na}},
      // The payload must be null.
      {as<Level>, R"({"low": "x"})",
       {R"(low: invalid type: string "x", expected unit at line 1 column 9)",
        R"(invalid type: string "x", expected unit)", R"(invalid type: string "x", expected unit)",
        R"(invalid type: string "x", expected unit at line 1 column 11)",
        R"(invalid type: string "x", expected unit)"}},
      {as<Level>, R"({"low": [1]})",
       {"low: invalid type: sequence, expected unit at line 1 column 9",
        "invalid type: sequence, expected unit", "invalid type: sequence, expected unit",
        "invalid type: sequence, expected unit at line 1 column 8",
        "invalid type: sequence, expected unit"}},
      {as<Level>, "!high {}",
       {"invalid type: map, expected unit", "invalid type: map, expected unit", na, na, na}},
  };
  check(rows);
}

TEST(ReadingConformance, TaggedAndUntaggedChoices) {
  const std::string unknown = "unknown variant `fetch`, expected `get` or `drop`";
  const std::string bare = "invalid type: unit variant, expected newtype variant";
  const std::string tagged = "untagged and internally tagged enums do not support enum input";
  const Row rows[] = {
      // A tagged choice: the key or the YAML tag names the alternative, which needs settings.
      {as<Op>, R"({"drop": {"key": "a"}})", {"ok", "ok", "ok", "ok", "ok"}},
      {as<Op>, "!drop {key: a}", {"ok", "ok", na, na, na}},
      {as<Op>, R"("get")", {bare, bare, bare, bare + " at line 1 column 5", bare}},
      {as<Op>, R"({"fetch": {"key": "a"}})",
       {unknown + " at line 1 column 2", unknown, unknown, unknown + " at line 1 column 8",
        unknown}},
      {as<Op>, R"({"get": null})",
       {"get: invalid type: unit value, expected struct Target at line 1 column 9",
        "missing field `key`", "invalid type: null, expected struct Target",
        "invalid type: null, expected struct Target at line 1 column 12",
        "invalid type: unit value, expected struct Target"}},
      // An untagged choice: the first alternative that reads wins; which failed is not told.
      {as<Limit>, "80", {"ok", "ok", "ok", "ok", "ok"}},
      {as<Limit>, R"({"key": "a"})", {"ok", "ok", "ok", "ok", "ok"}},
      {as<Limit>, R"(["a", null])", {"ok", "ok", "ok", "ok", "ok"}},
      // Buffered, a record may also name its fields by position.
      {as<Limit>, "{0: a, 1: 5}", {"ok", "ok", na, na, na}},
      // The failure is placed at the choice's value: YAML text at its start (left out at line 1
      // column 1), JSON text where reading stopped.
      {as<Limit>, R"("80")", {kNoLimit, kNoLimit, kNoLimit, kNoLimit + " at line 1 column 4", kNoLimit}},
      {as<Limit>, "70000", {kNoLimit, kNoLimit, kNoLimit, kNoLimit + " at line 1 column 5", kNoLimit}},
      {as<Limit>, R"({"key": "a", "level": 300})",
       {kNoLimit, kNoLimit, kNoLimit, kNoLimit + " at line 1 column 26", kNoLimit}},
      {as<Limit>, R"(["a", null, 1])",
       {kNoLimit, kNoLimit, kNoLimit, kNoLimit + " at line 1 column 14", kNoLimit}},
      {as<Loose>, R"({"limit": true})",
       {"limit: " + kNoLimit + " at line 1 column 11", kNoLimit, kNoLimit, kNoLimit + " at line 1 column 14",
        kNoLimit}},
      // A value under a tag of its own cannot be buffered for the alternatives.
      {as<Limit>, "!pair {key: a}", {tagged, tagged, na, na, na}},
      {as<Loose>, "limit: !pair {key: a}\n",
       {"limit: " + tagged + " at line 1 column 8", tagged, na, na, na}},
      {as<Limit>, "!!int 80", {"ok", "ok", na, na, na}},
  };
  check(rows);
}

TEST(ReadingConformance, NestingAndAliasLimits) {
  const std::string deepest = "recursion limit exceeded at line 1 column 134";
  const Row rows[] = {
      // YAML reads 128 nested collections and JSON text 127; the value trees have no limit.
      {as<Loose>, nested(127), {"ok", "ok", "ok", "ok", "ok"}},
      {as<Loose>, nested(128),
       {"ok", "ok", "ok", "recursion limit exceeded at line 1 column 133", "ok"}},
      {as<Loose>, nested(129),
       {deepest, deepest, "ok", "recursion limit exceeded at line 1 column 133", "ok"}},
      // Aliases are charged the events they replay, against a budget of 100 per parser event.
      {as<Loose>, aliases_nested(3), {"ok", "ok", na, na, na}},
      {as<Loose>, aliases_nested(4),
       {"repetition limit exceeded", "repetition limit exceeded", na, na, na}},
      {as<Loose>, "x: *nope\n",
       {"reference to non existing anchor [nope] at line 1 column 4",
        "reference to non existing anchor [nope] at line 1 column 4", na, na, na}},
  };
  check(rows);
}

struct Document {
  const char* yaml;
  std::function<void(const char*)> run;
};

// Reads `yaml` from the four sources and its JSON text as buffered content; all must agree, and
// `check_value` holds for the value.
template <class T>
Document same(const char* yaml, void (*check_value)(const T&)) {
  return {yaml, [check_value](const char* text) {
            auto value = read_from_every_source<T>(text);
            if (!value) return;
            auto tree = yaml::parse(text);
            ASSERT_TRUE(tree);
            const std::string json = json::to_text(yaml::to_json(*tree));
            T buffered{};
            EXPECT_EQ(outcome_of(read_from<Source::Content>(json, buffered)), "ok") << json;
            EXPECT_TRUE(buffered == *value) << "buffered content reads another value\n" << json;
            check_value(*value);
          }};
}

// A valid document gives equal values from every source.
TEST(ReadingConformance, SameValueFromEverySource) {
  const Document documents[] = {
      same<Strict>("title: svc\nport: 0x50\nenabled: false\nnote: ~\npair: {key: k, level: 7}\n"
                   "pairs:\n  - key: a\n  - {key: b, level: 255}\n",
                   [](const Strict& s) {
                     EXPECT_EQ(s.name, "svc");
                     EXPECT_EQ(s.port, 80);
                     EXPECT_FALSE(s.enabled);
                     EXPECT_FALSE(s.note);
                     EXPECT_EQ(s.pair, (Pair{"k", 7}));
                     EXPECT_EQ(s.pairs, (std::vector<Pair>{{"a", {}}, {"b", 255}}));
                   }),
      same<Strict>("name: a\nport: 1\n",
                   [](const Strict& s) {
                     EXPECT_TRUE(s.enabled);
                     EXPECT_TRUE(s.pairs.empty());
                   }),
      same<Loose>("labels: {a: '1', b: x}\nlevel: high\nlimit: {key: k}\n"
                  "other: [1, {deep: true}]\n",
                  [](const Loose& l) {
                    EXPECT_EQ(l.labels, (NameMap<std::string>{{"a", "1"}, {"b", "x"}}));
                    EXPECT_EQ(l.level, Level::High);
                    EXPECT_TRUE((l.limit == Limit{Pair{"k", {}}}));
                  }),
      same<Level>("{low: ~}", [](const Level& l) { EXPECT_EQ(l, Level::Low); }),
      same<Op>("{drop: {key: k}}", [](const Op& op) { EXPECT_EQ(op.index(), 1u); }),
      same<Limit>("80", [](const Limit& l) { EXPECT_TRUE(l == Limit{std::uint16_t{80}}); }),
      // The positional form of the pair, read from YAML too once buffered.
      same<Limit>("[k, 5]", [](const Limit& l) { EXPECT_TRUE((l == Limit{Pair{"k", 5}})); }),
  };
  for (const auto& d : documents) {
    SCOPED_TRACE(d.yaml);
    d.run(d.yaml);
  }
}

// Where the readers do not yet follow the shared reading rules: each row holds what the rules
// require.
TEST(ReadingConformance, ChoiceFailuresTagsAndMemberNames) {
  const Row rows[] = {
      // A failure of a value is placed at the value: path and position of the choice's node.
      {as<Loose>, "# c\nlimit: '80'\n",
       {"limit: " + kNoLimit + " at line 2 column 8", kNoLimit, na, na, na}},
      // JSON text adds the position where reading stopped to every message.
      {as<Limit>, R"("80")",
       {kNoLimit, kNoLimit, kNoLimit, kNoLimit + " at line 1 column 4", kNoLimit}},
      // A standard tag types a plain scalar under it; a quoted scalar stays text.
      {as<Strict>, "name: a\nport: 1\nenabled: !!bool false\n", {"ok", "ok", na, na, na}},
      {as<Strict>, "name: a\nport: 1\nenabled: !!bool 'false'\n",
       {"enabled: invalid type: string \"false\", expected a boolean at line 3 column 10",
        "invalid type: string \"false\", expected a boolean", na, na, na}},
      {as<Strict>, "name: a\nport: !!int '6'\n",
       {"port: invalid type: string \"6\", expected u16 at line 2 column 7",
        "invalid type: string \"6\", expected u16", na, na, na}},
      // A member name that is not a string, where a word is read from JSON text.
      {as<Level>, "{5: null}",
       {"unknown variant `5`, expected `low` or `high` at line 1 column 2",
        "invalid type: integer `5`, expected string", na,
        "invalid type: integer `5`, expected variant identifier at line 1 column 2", na}},
  };
  check(rows);
}

}  // namespace
}  // namespace corvane::config
