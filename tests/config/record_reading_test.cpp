/*
 * Pins down, with GoogleTest, how records and choices described once by field lists are read,
 * written and turned into JSON Schema. Small sample types come first, and the tests push literal
 * JSON or hand-filled objects through the config library and compare exact results. The reading
 * tests mostly go through helpers that return "ok" or the complete error message, so a change of
 * wording in the library fails here. The later tests cover JSON and YAML output, schema shape, and
 * the walk that gathers marked strings from a record.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "config/model/choice.hpp"
#include "config/model/record.hpp"
#include "config/read_sources.hpp"
#include "config/writing/text.hpp"
#include "config/schema/json_schema.hpp"

namespace corvane::config {
namespace {

// One list feeds both the struct members and the record description, so the two cannot drift
// apart. Each entry is type, name, then chained options, and the last slot stays empty when there
// are none. Order matters: the sequence form fills fields by position, output follows it, and an
// empty object is reported as missing `per`, the first required field.
#define LIMIT_FIELDS(F)                            \
  F(std::string, per, )                            \
  F(std::uint32_t, requests, )                     \
  F(std::optional<std::string>, window, )          \
  F(std::optional<std::uint8_t>, burst, .alias("burst_size").alias("a_burst"))
struct Limit {
  CORVANE_RECORD_FIELDS(LIMIT_FIELDS)
};
CORVANE_RECORD_INFO(Limit, LIMIT_FIELDS)

#define LOOSE_FIELDS(F)                       \
  F(bool, enabled, .default_value(false))     \
  F(std::optional<Limit>, limit, )            \
  F(std::vector<std::string>, tags, .default_value(std::vector<std::string>{}))
struct Loose {
  CORVANE_RECORD_FIELDS(LOOSE_FIELDS)
};
// Skipping unknown keys belongs to this record alone. A Limit nested inside it stays strict, as
// the schema test shows.
CORVANE_RECORD_INFO(Loose, LOOSE_FIELDS, .skip_unknown())

enum class Mode { Enforce, Monitor };

struct Custom;
#define CUSTOM_FIELDS(F) \
  F(std::string, key, )  \
  F(std::optional<std::string>, json_path, )
struct Custom {
  CORVANE_RECORD_FIELDS(CUSTOM_FIELDS)
};
CORVANE_RECORD_INFO(Custom, CUSTOM_FIELDS)

struct Op : std::variant<Custom, Custom> {
  using variant::variant;
  static constexpr std::string_view choice_name = "Op";
  // Tags pair with the variant alternatives by position, so "delete" selects index 1. Both
  // alternatives are the same type, which means only the index can tell them apart and
  // std::get<Custom> would not compile on this variant.
  static constexpr std::array<std::string_view, 2> tags{"get", "delete"};
};

// Has no tags, so the input's shape alone picks the alternative. They are tried in declared order,
// string first.
struct Config : std::variant<std::string, Custom> {
  using variant::variant;
  // Ends up in the message given when no alternative fits, and as the title of the schema.
  static constexpr std::string_view choice_name = "Config";
};

}  // namespace

// The unnamed namespace is closed around this because an explicit specialization must be declared
// in a namespace that encloses its template. It also has to come before the first use of
// word_enum<Mode>.
template <>
inline const WordEnum word_enum<Mode>{"Mode", {"enforce", "monitor"}};

namespace {

// Rows probe the edges: 4294967296 is 2^32, one past the largest u32, and 256 is one past the
// largest u8. Aliases count as the same field, so `burst` with `burst_size` is a duplicate
// reported under the main name, while the unknown-field message lists the accepted names of a
// field alphabetically. An array must hold even the optional elements, hence the failure at length
// 3.
TEST(RecordReading, JsonValueMessages) {
  struct Case { const char* json; const char* expected; };
  const Case cases[] = {
      {R"({"per":"m","requests":5})", "ok"},
      {R"({"per":"m"})", "missing field `requests`"},
      {R"({})", "missing field `per`"},
      {R"({"per":"m","requests":5,"limit":1})",
       "unknown field `limit`, expected one of `per`, `requests`, `window`, `a_burst`, `burst`, `burst_size`"},
      {R"({"per":"m","requests":5,"burst":1,"burst_size":2})", "duplicate field `burst`"},
      {R"({"per":"m","requests":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"per":"m","requests":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"per":"m","requests":2.0})", "invalid type: floating point `2.0`, expected u32"},
      {R"({"per":"m","requests":"5"})", "invalid type: string \"5\", expected u32"},
      {R"({"per":null,"requests":5})", "invalid type: null, expected a string"},
      {R"({"per":"m","requests":5,"burst":256})", "invalid value: integer `256`, expected u8"},
      {R"({"per":"m","requests":5,"window":null})", "ok"},
      {R"(["m",5,null,null])", "ok"},
      {R"(["m",5,null])", "invalid length 3, expected struct Limit with 4 elements"},
      {R"(["m",5,null,null,1])", "invalid length 5, expected fewer elements in array"},
      {R"("m")", "invalid type: string \"m\", expected struct Limit"},
      {R"(null)", "invalid type: null, expected struct Limit"},
  };
  for (const auto& c : cases) EXPECT_EQ(from_json_value<Limit>(c.json), c.expected) << c.json;
}

// The same record read from buffered content. Two texts differ from the JSON value source: null is
// called a unit value, and an array that is too long names the expected count.
TEST(RecordReading, BufferedContentMessages) {
  struct Case { const char* json; const char* expected; };
  const Case cases[] = {
      {R"({"per":"m","requests":5})", "ok"},
      {R"(["m",5,null])", "invalid length 3, expected struct Limit with 4 elements"},
      {R"(["m",5,null,null,1])", "invalid length 5, expected 4 elements in sequence"},
      {R"({"per":null,"requests":5})", "invalid type: unit value, expected a string"},
      {R"({"per":"m","requests":5,"window":null})", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(from_content<Limit>(c.json), c.expected) << c.json;
}

// A caller decides on an unknown key by its kind, whichever source it was read from, and never on
// a message that only reads like one.
TEST(RecordReading, AnUnknownKeyIsOfItsOwnKind) {
  using Kind = ReadError::Kind;
  struct Case { const char* text; Kind kind; };
  // The last row puts the words of an unknown-field error inside a string value. Its message may
  // repeat them, yet the kind must stay Other.
  const Case cases[] = {
      {R"({"per":"m","requests":5,"limit":1})", Kind::UnknownField},
      {R"({"per":"m"})", Kind::Other},
      {R"({"per":"m","requests":"unknown field `x`"})", Kind::Other},
  };
  const Source sources[] = {Source::YamlText, Source::YamlTree, Source::JsonValue, Source::JsonText,
                            Source::Content};
  for (const auto& c : cases) {
    for (Source source : sources) {
      Limit out{};
      // The source is a template argument and must be known at compile time, so the runtime loop
      // value is mapped to an instantiation by hand. A source added to the array also needs a
      // branch here, or it would fall through to Content.
      Status st = source == Source::YamlText   ? read_from<Source::YamlText>(c.text, out)
                  : source == Source::YamlTree ? read_from<Source::YamlTree>(c.text, out)
                  : source == Source::JsonValue ? read_from<Source::JsonValue>(c.text, out)
                  : source == Source::JsonText  ? read_from<Source::JsonText>(c.text, out)
                                                : read_from<Source::Content>(c.text, out);
      // Each row must fail to read, and stopping here keeps error() from being called on a
      // success.
      ASSERT_FALSE(st) << c.text;
      EXPECT_EQ(st.error().kind, c.kind) << source_name(source) << ": " << st.error().message;
    }
  }
}

TEST(RecordReading, SkippedKeysDefaultsAndNesting) {
  // The unknown key holds a nested array and object, so skipping has to consume a whole subtree
  // before `limit` can be read.
  boost::json::value v = boost::json::parse(R"({"other":[1,{"x":2}],"limit":{"per":"s","requests":1}})");
  Loose out;
  JsonValueDeserializer d(v);
  ASSERT_TRUE(read_value(d, out));
  EXPECT_FALSE(out.enabled);
  ASSERT_TRUE(out.limit.has_value());
  EXPECT_EQ(out.limit->per, "s");
  EXPECT_TRUE(out.tags.empty());

  EXPECT_EQ(from_json_value<Loose>(R"({"limit":{"per":"s"}})"), "missing field `requests`");
  // A default stands in for an absent key only; an explicit null is still a type error.
  EXPECT_EQ(from_json_value<Loose>(R"({"enabled":null})"), "invalid type: null, expected a boolean");
  // An optional field must still stand in the sequence form; defaulted ones may be left out.
  EXPECT_EQ(from_json_value<Loose>(R"([])"), "invalid length 1, expected struct Loose with 3 elements");
  // Elements go by position: true is `enabled`, null is the empty `limit`, and `tags` takes its
  // default. The empty array above gets past `enabled` but stops at `limit`, position 1, which is
  // the length it reports.
  EXPECT_EQ(from_json_value<Loose>(R"([true, null])"), "ok");
  EXPECT_EQ(from_json_value<Loose>(R"({"tags":"a"})"), "invalid type: string \"a\", expected a sequence");
}

// A word may be a bare string or a map with that single key and a null value. Matching is
// case-sensitive, and both sources must give identical messages.
TEST(ChoiceReading, WordsInJsonValueAndContent) {
  struct Case { const char* json; const char* expected; };
  const Case cases[] = {
      {R"("monitor")", "ok"},
      {R"({"enforce":null})", "ok"},
      {R"("Monitor")", "unknown variant `Monitor`, expected `enforce` or `monitor`"},
      {R"({"enforce":1})", "invalid type: integer `1`, expected unit"},
      {R"({"enforce":null,"monitor":null})", "invalid value: map, expected map with a single key"},
      {R"(5)", "invalid type: integer `5`, expected string or map"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(from_json_value<Mode>(c.json), c.expected) << c.json;
    EXPECT_EQ(from_content<Mode>(c.json), c.expected) << c.json;
  }
}

// A bare tag is refused because both alternatives carry settings. Errors inside the settings come
// through unchanged, as with the missing `key`.
TEST(ChoiceReading, TaggedChoiceNeedsItsSettings) {
  struct Case { const char* json; const char* expected; };
  const Case cases[] = {
      {R"({"delete":{"key":"k"}})", "ok"},
      {R"({"fetch":{"key":"k"}})", "unknown variant `fetch`, expected `get` or `delete`"},
      {R"("get")", "invalid type: unit variant, expected newtype variant"},
      {R"({"get":{"key":"k"},"delete":{"key":"k"}})", "invalid value: map, expected map with a single key"},
      {R"({"get":{}})", "missing field `key`"},
  };
  for (const auto& c : cases) EXPECT_EQ(from_json_value<Op>(c.json), c.expected) << c.json;

  Op op;
  boost::json::value v = boost::json::parse(R"({"delete":{"key":"k"}})");
  JsonValueDeserializer d(v);
  ASSERT_TRUE(read_value(d, op));
  // The index proves which tag was read, since the held type is the same either way.
  EXPECT_EQ(op.index(), 1u);
  EXPECT_EQ(to_json_text(op), R"({"delete":{"key":"k","json_path":null}})");
}

TEST(ChoiceReading, UntaggedTriesAlternativesInOrder) {
  Config out;
  boost::json::value text = "a|x|";
  JsonValueDeserializer d1(text);
  ASSERT_TRUE(read_value(d1, out));
  EXPECT_EQ(std::get<std::string>(out), "a|x|");

  boost::json::value custom = boost::json::parse(R"({"key":"k"})");
  JsonValueDeserializer d2(custom);
  // Reuses `out`, which still holds a string, so the read must also switch the variant to its
  // other alternative.
  ASSERT_TRUE(read_value(d2, out));
  EXPECT_EQ(std::get<Custom>(out).key, "k");

  // `key` has the wrong type for Custom and an object is no string, so both attempts fail. The
  // separate reasons are replaced by one general message.
  EXPECT_EQ(from_json_value<Config>(R"({"key":1})"), "data did not match any variant of untagged enum Config");
  EXPECT_EQ(from_json_value<Config>(R"(["k",null])"), "ok");
  EXPECT_EQ(from_json_value<Config>(R"(["k",null,1])"), "data did not match any variant of untagged enum Config");
}

TEST(RecordWriting, WritesFieldsInOrderAndReadsBack) {
  Limit limit;
  // YAML 1.1 parsers take a plain yes for a boolean, so this value shows that text survives the
  // round trip as text.
  limit.per = "yes";
  limit.requests = 3;
  limit.burst = 2;
  EXPECT_EQ(to_json_text(limit), R"({"per":"yes","requests":3,"window":null,"burst":2})");
  auto yaml = to_yaml_text(limit);
  // The text is dereferenced below, so a failed write has to end the test here.
  ASSERT_TRUE(yaml) << yaml.error();
  Limit back;
  ASSERT_TRUE(read_yaml_events(*yaml, back)) << *yaml;
  EXPECT_EQ(back.per, "yes");
  EXPECT_EQ(back.burst, std::optional<std::uint8_t>(2));
  EXPECT_FALSE(back.window.has_value());

  Config text = std::string("a|x|");
  EXPECT_EQ(to_json_text(text), R"("a|x|")");
  Loose loose;
  loose.tags = {"a", "b"};
  EXPECT_EQ(to_json_text(loose), R"({"enabled":false,"limit":null,"tags":["a","b"]})");
}

TEST(RecordSchema, PropertiesRequiredDefaultsAndReferences) {
  auto schema = root_schema<Loose>();
  EXPECT_EQ(schema.at("title"), "Loose");
  EXPECT_FALSE(schema.as_object().contains("additionalProperties"));  // Loose lets unknown keys pass
  // `limit` is missing from the list too, because it is optional.
  EXPECT_FALSE(schema.as_object().contains("required"));             // a default is not required
  // A declared default is not documented unless the declaration asks for it.
  EXPECT_FALSE(schema.at("properties").at("enabled").as_object().contains("default"));
  EXPECT_EQ(schema.at("properties").at("limit"),
            boost::json::parse(R"({"anyOf":[{"$ref":"#/$defs/Limit"},{"type":"null"}]})"));
  // Nested records are stored once under $defs and referenced by name. An optional record becomes
  // anyOf of the reference and null, whereas an optional number such as `burst` just adds "null"
  // to its type.
  const auto& limit = schema.at("$defs").at("Limit").as_object();
  EXPECT_EQ(limit.at("required"), (boost::json::array{"per", "requests"}));
  EXPECT_EQ(limit.at("additionalProperties"), boost::json::value(false));
  EXPECT_EQ(limit.at("properties").at("requests").at("format"), "uint32");
  EXPECT_EQ(limit.at("properties").at("burst"),
            boost::json::parse(R"({"type":["integer","null"],"format":"uint8","minimum":0,"maximum":255})"));
}

TEST(RecordSchema, ChoicesAreDefinitions) {
  auto schema = root_schema<Config>();
  EXPECT_EQ(schema.at("title"), "Config");
  // Alternatives keep their declared order: the plain string is written inline, the record as a
  // reference.
  const auto& alternatives = schema.at("anyOf").as_array();
  ASSERT_EQ(alternatives.size(), 2u);
  EXPECT_EQ(alternatives[0], boost::json::parse(R"({"type":"string"})"));
  EXPECT_EQ(alternatives[1].at("$ref"), "#/$defs/Custom");
}

TEST(MarkedSlots, TextTestAndRecordWalk) {
  struct Case { const char* text; bool marked; };
  // In these rows a text is marked when a lowercase a, e or i stands directly before a bar, even
  // inside a word as in "xa|". A capital letter, another letter or a bare leading bar does not
  // count.
  const Case texts[] = {{"a|x|", true}, {"e|HOME|", true}, {"i|", true}, {"|a", false}, {"A|x", false},
                        {"b|x", false}, {"", false}, {"a", false}, {"xa|", true}};
  for (const auto& c : texts) EXPECT_EQ(text_has_marker(c.text), c.marked) << c.text;

  Limit limit;
  limit.per = "e|PER|";
  limit.window = "1m";
  std::vector<MarkedSlot> slots;
  collect_marked(limit, slots);
  ASSERT_EQ(slots.size(), 1u);
  // Slots point into the record itself and are not copies, so the record must outlive them and its
  // strings must not move while they are in use.
  EXPECT_EQ(std::get<std::string*>(slots[0]), &limit.per);

  Loose loose;
  loose.limit = limit;
  loose.tags = {"a|t|", "plain"};
  // Keeps the count below to the second walk alone.
  slots.clear();
  collect_marked(loose, slots);
  ASSERT_EQ(slots.size(), 2u);
  // The assignment above copied `limit`, so the slot must point into the copy held by `loose`.
  // Slots follow field order, `limit` before `tags`, and "plain" is left out.
  EXPECT_EQ(std::get<std::string*>(slots[0]), &loose.limit->per);
  EXPECT_EQ(std::get<std::string*>(slots[1]), &loose.tags[0]);
}

}  // namespace
}  // namespace corvane::config
