// The configuration schema: the rules every definition follows, golden definitions as written,
// and the document checked by real validators (python3-jsonschema, ajv 8, yaml-language-server)
// against the readers over the fixtures and examples.

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "config/model/choice.hpp"
#include "config/model/record.hpp"
#include "config/types/integration_config.hpp"
#include "config/yaml/to_json.hpp"
#include "config/yaml/tree.hpp"
#include "core/json_write.hpp"
#include "support/docs_peers.hpp"

// Two record types of one name in different modules, for the clash rule.
namespace corvane::config::schema_test_a {
// Each entry gives a type, a member name and options; the empty last argument means no options.
// The same list goes to both record macros, so the declared members and their description can't
// drift apart. A plain `std::string` without a default is a required key.
#define WIDGET_A_FIELDS(F) F(std::string, a, )
struct Widget {
  CORVANE_RECORD_FIELDS(WIDGET_A_FIELDS)
};
CORVANE_RECORD_INFO(Widget, WIDGET_A_FIELDS)
}  // namespace corvane::config::schema_test_a

namespace corvane::config::schema_test_b {
// The member differs in name and in being optional, so a test can tell from a definition's
// properties which of the two widgets it describes.
#define WIDGET_B_FIELDS(F) F(std::optional<std::string>, b, )
struct Widget {
  CORVANE_RECORD_FIELDS(WIDGET_B_FIELDS)
};
// Only this widget sets a module name. The rules test expects the widget met first to keep the
// name `Widget` and this one, met second, to become `Widget2`.
CORVANE_RECORD_INFO(Widget, WIDGET_B_FIELDS, .module_name("http"))
}  // namespace corvane::config::schema_test_b

namespace corvane::config {
namespace {

namespace docs = corvane::testing::docs;

enum class Shade { Light, Dark, Dim };
// Declared ahead of its definition because the specialization below takes its address.
extern const SchemaDocs shade_schema;
}  // namespace
// An explicit specialization must stand in a namespace that encloses the template, so the unnamed
// namespace is closed around it and opened again afterwards.
template <>
inline const WordEnum word_enum<Shade>{"Shade", {"light", "dark", "dim"}, &shade_schema};
namespace {
// The texts follow the order of the words: an empty one for `light`, one for `dark`, and none
// given for `dim`. An empty and a left-out text count alike, as the rules test expects both words
// in the undocumented group.
const SchemaDocs shade_schema{"", "A shade.", {{}, "Dark, documented."}};

// Has no documentation, so its definition is expected to be a bare `enum` list without a
// description or `oneOf`.
enum class Plain { One, Two };
}  // namespace
template <>
inline const WordEnum word_enum<Plain>{"Plain", {"one", "two"}};
namespace {

// Holds both widgets, a self-reference, an any value and the two enumerations.
struct Holder;
// The order of the entries matters: definitions are expected in the order in which these fields
// first refer to them, so moving a line changes the expected `$defs`. `nested` can hold the record
// itself because a vector may be declared with a type that is not yet complete.
#define HOLDER_FIELDS(F)                                                 \
  F(schema_test_a::Widget, first, )                                      \
  F(std::optional<schema_test_b::Widget>, second, )                      \
  F(std::optional<std::vector<Holder>>, nested, )                        \
  F(std::optional<boost::json::value>, anything, )                       \
  F(std::optional<Shade>, shade, )                                       \
  F(Plain, plain, .default_value(Plain::Two).schema_default())           \
  F(std::optional<std::string>, hidden, .schema_hidden())
struct Holder {
  CORVANE_RECORD_FIELDS(HOLDER_FIELDS)
};
// Pairs a field's name with its description. Only `anything` has one, so the other properties are
// expected without a `description` key.
constexpr std::pair<std::string_view, std::string_view> kHolderDocs[] = {{"anything", "Any value at all."}};
CORVANE_RECORD_INFO(Holder, HOLDER_FIELDS, .doc("A holder.").docs(kHolderDocs))

boost::json::value parse(std::string_view text) { return boost::json::parse(text); }

// Boost.JSON objects keep the order in which members were inserted, so the result shows the order
// of the keys as written. A value that is not an object throws, which fails the test.
std::vector<std::string> keys_of(const boost::json::value& v) {
  std::vector<std::string> out;
  for (const auto& m : v.as_object()) out.emplace_back(m.key());
  return out;
}

// Builds the schema of `Holder` and checks the naming, null, default and hiding rules on it.
// Comparing two JSON objects ignores the order of their keys, so order is checked through
// `keys_of` or through the written text.
TEST(SchemaRules, NamedTypesAreDefinitionsInFirstReferenceOrderWithTheClashRule) {
  const auto doc = root_schema<Holder>();
  EXPECT_EQ(keys_of(doc), (std::vector<std::string>{"$schema", "title", "description", "type", "properties",
                                                     "additionalProperties", "required", "$defs"}));
  EXPECT_EQ(doc.at("$schema"), "https://json-schema.org/draft/2020-12/schema");
  // Follows the fields: `first` brings `Widget`, `second` brings `Widget2`, `nested` brings
  // `Holder`, then come `Shade` and `Plain`. The fields `anything` and `hidden` add no definition.
  EXPECT_EQ(keys_of(doc.at("$defs")), (std::vector<std::string>{"Widget", "Widget2", "Holder", "Shade", "Plain"}));
  const auto& p = doc.at("properties");
  EXPECT_EQ(p.at("first"), parse(R"({"$ref":"#/$defs/Widget"})"));
  // A reference has no `type` to extend with null, so an optional record becomes a choice between
  // the reference and null. The optional text on the next line has a `type` and simply gets "null"
  // added to it.
  EXPECT_EQ(p.at("second"), parse(R"({"anyOf":[{"$ref":"#/$defs/Widget2"},{"type":"null"}]})"));
  EXPECT_EQ(doc.at("$defs").at("Widget2").at("properties").at("b"), parse(R"({"type":["string","null"]})"));
  // The root's own type, met inside itself, becomes a definition that refers to itself.
  EXPECT_EQ(p.at("nested"), parse(R"({"type":["array","null"],"items":{"$ref":"#/$defs/Holder"}})"));
  EXPECT_EQ(doc.at("$defs").at("Holder").at("properties").at("nested").at("items").at("$ref"), "#/$defs/Holder");
  // An optional any value gets no null alternative, since a schema without constraints already
  // admits null.
  EXPECT_EQ(p.at("anything"), parse(R"({"description":"Any value at all."})"));
  EXPECT_FALSE(p.as_object().contains("hidden"));
  // The remaining fields are optional or, like `plain`, have a default, which leaves `first` as
  // the one required key.
  EXPECT_EQ(doc.at("required"), boost::json::value(boost::json::array{"first"}));  // a default is not required
  // The default is written as the configuration's word, "two", and stands beside the reference
  // instead of replacing it.
  EXPECT_EQ(p.at("plain"), parse(R"({"$ref":"#/$defs/Plain","default":"two"})"));
  // Undocumented words are grouped first; documented ones are constants with their text.
  EXPECT_EQ(json::to_text(doc.at("$defs").at("Shade")),
            R"({"description":"A shade.","oneOf":[{"type":"string","enum":["light","dim"]},)"
            R"({"description":"Dark, documented.","type":"string","const":"dark"}]})");
  EXPECT_EQ(json::to_text(doc.at("$defs").at("Plain")), R"({"type":"string","enum":["one","two"]})");
}

// Runs `nullable` over each form a schema can take here. Forms that already admit null must come
// back unchanged, so that applying the rule to an optional of an optional adds nothing.
TEST(SchemaRules, TheNullRule) {
  struct Case {
    const char* in;
    const char* out;
  };
  // How null is added depends on the form. A single type becomes a list, as "string" becomes
  // ["string","null"], and a list gets one more entry. A `const` or `enum` needs null among its
  // values too, because the type alone would not admit it: the constant "x" becomes the enum
  // ["x",null]. References, `oneOf` and an `anyOf` without null are wrapped whole in a new
  // `anyOf`.
  const Case cases[] = {
      {"true", "true"},
      {"false", R"({"type":"null"})"},
      {R"({"anyOf":[{"type":"string"},{"type":"null"}]})", R"({"anyOf":[{"type":"string"},{"type":"null"}]})"},
      {R"({"anyOf":[{"type":"string"},{"type":["integer","null"]}]})",
       R"({"anyOf":[{"type":"string"},{"type":["integer","null"]}]})"},
      {R"({"anyOf":[{"type":"string"},{"type":"integer"}]})",
       R"({"anyOf":[{"anyOf":[{"type":"string"},{"type":"integer"}]},{"type":"null"}]})"},
      {R"({"$ref":"#/$defs/A"})", R"({"anyOf":[{"$ref":"#/$defs/A"},{"type":"null"}]})"},
      {R"({"oneOf":[{"const":"a"}]})", R"({"anyOf":[{"oneOf":[{"const":"a"}]},{"type":"null"}]})"},
      {R"({"type":"string"})", R"({"type":["string","null"]})"},
      {R"({"type":"null"})", R"({"type":"null"})"},
      {R"({"type":["string","integer"]})", R"({"type":["string","integer","null"]})"},
      {R"({"type":["string","null"]})", R"({"type":["string","null"]})"},
      {R"({"type":"string","const":"x"})", R"({"type":["string","null"],"enum":["x",null]})"},
      {R"({"type":"string","enum":["a","b"]})", R"({"type":["string","null"],"enum":["a","b",null]})"},
      {R"({"type":"integer","format":"uint64","minimum":0})",
       R"({"type":["integer","null"],"format":"uint64","minimum":0})"},
  };
  // Compared as text, so the order of the keys counts as well as their values.
  for (const auto& c : cases) EXPECT_EQ(json::to_text(nullable(parse(c.in))), c.out) << c.in;
}

// In the input a property is itself called `type`. It is a name and stays one, while the keys
// inside its schema are sorted: `format`, `type` become `type`, `format`. The same sorting reaches
// the alternatives of `anyOf`, the definition `B` and the root, where `$defs` moves from first to
// last.
TEST(SchemaRules, KeyOrderIsAppliedAtEveryDepthButNotToPropertyNames) {
  auto v = parse(R"({"$defs":{"B":{"required":["x"],"properties":{"type":{"format":"f","type":"t"}},"type":"object"}},
                     "anyOf":[{"default":1,"description":"d","$ref":"#/$defs/B"}],"title":"T","$schema":"s"})");
  order_schema_keys(v);
  EXPECT_EQ(json::to_text(v),
            R"({"$schema":"s","title":"T","anyOf":[{"description":"d","default":1,"$ref":"#/$defs/B"}],)"
            R"("$defs":{"B":{"type":"object","properties":{"type":{"type":"t","format":"f"}},"required":["x"]}}})");
}

// The kept document, and the definitions of it that the schema Parts write out in full.
class SchemaDocument : public ::testing::Test {
 protected:
  // The document is built once for the whole suite and then only read, so the tests of this
  // fixture can run in any order or alone.
  static void SetUpTestSuite() { document_ = new boost::json::value(integration_config_schema()); }
  static void TearDownTestSuite() {
    delete document_;
    document_ = nullptr;
  }
  // `at` throws for a missing name, so a renamed or dropped definition fails the test that asks
  // for it instead of giving an empty value.
  static const boost::json::value& def(const char* name) { return document_->at("$defs").at(name); }
  // Looks only among the definitions. Properties of the root, such as `interfaces`, have to be
  // read from `document_` directly.
  static const boost::json::value& property(const char* type, const char* name) {
    return def(type).at("properties").at(name);
  }
  static boost::json::value* document_;
};
// Null until the suite is set up and again after it is torn down, so the two accessors may be used
// only from within a test.
boost::json::value* SchemaDocument::document_ = nullptr;

// Pins the order of the definitions at two places, the start of the list and the run beginning at
// `NetworkPolicy`, so that a reordered field or a renamed type shows up as a difference in the
// kept document.
TEST_F(SchemaDocument, TheRootAndTheOrderOfDefinitions) {
  const auto& doc = *document_;
  EXPECT_EQ(doc.at("title"), "IntegrationConfig");
  EXPECT_EQ(doc.at("required"), (boost::json::array{"name", "interfaces"}));
  EXPECT_EQ(doc.at("properties").at("interfaces").at("additionalProperties"), parse(R"({"$ref":"#/$defs/Interface"})"));
  const auto names = keys_of(doc.at("$defs"));
  // Takes the first 13 names, which requires that the document has at least that many definitions.
  const std::vector<std::string> first(names.begin(), names.begin() + 13);
  EXPECT_EQ(first, (std::vector<std::string>{"Interface", "CaptureSetting", "CaptureMode", "CaptureWindow",
                                             "ActionDefaults", "StatusExpectation", "StatusMatcher", "CustomLog",
                                             "Respond", "StreamOut", "StreamTarget", "Schedule", "Action"}));
  auto at = std::find(names.begin(), names.end(), "NetworkPolicy");
  // Must be fatal: the range taken next starts at `at` and would be invalid at the end of the
  // list. That range also needs nine more names after `NetworkPolicy`.
  ASSERT_NE(at, names.end());
  EXPECT_EQ(std::vector<std::string>(at, at + 10),
            (std::vector<std::string>{"NetworkPolicy", "NetworkMode", "IpFilterSource", "IpRule", "DenyCheckMode",
                                      "GeoRule", "AsnRule", "RateLimitRule", "RateLimitScope", "DenyResponse"}));
  // Every definition once, none left reserved, and no title on the alternatives of a choice.
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());
  // Goes through all definitions, so types added later are held to the same two rules without a
  // change here.
  for (const auto& d : doc.at("$defs").as_object()) {
    EXPECT_TRUE(d.value().is_object()) << d.key();
    for (const char* choice : {"anyOf", "oneOf"}) {
      if (const auto* alternatives = d.value().as_object().if_contains(choice)) {
        for (const auto& a : alternatives->as_array()) {
          // An alternative may be the boolean schema `true`, on which `as_object` would throw, so
          // the kind is tested first.
          EXPECT_FALSE(a.is_object() && a.as_object().contains("title")) << d.key();
        }
      }
    }
  }
  // The actions nested in an action refer back to the same definition, which keeps the schema
  // finite at any depth of nesting.
  EXPECT_EQ(property("Action", "actions").at("items"), parse(R"({"$ref":"#/$defs/Action"})"));
}

// Compares chosen definitions with their exact form. Where `to_text` is used the order of the keys
// is part of the check; where values are compared with `parse` only the content is.
TEST_F(SchemaDocument, SmallDefinitionsAsWritten) {
  EXPECT_EQ(json::to_text(def("InterfaceLog")),
            R"({"type":"object","properties":{"on":{"$ref":"#/$defs/InterfaceLogOn"},)"
            R"("database":{"type":["string","null"]}},"additionalProperties":false,"required":["on"]})");
  EXPECT_EQ(json::to_text(def("InterfaceLogOn")), R"({"type":"string","enum":["error","success","any"]})");
  const auto& capture_mode = def("CaptureMode");
  EXPECT_EQ(keys_of(capture_mode), (std::vector<std::string>{"description", "oneOf"}));
  EXPECT_EQ(capture_mode.at("description"), "How much of a run to record.");
  // The three modes are read by position, so the order of the words is checked too. The count is
  // asserted first because the lines after it index the array.
  const auto& modes = capture_mode.at("oneOf").as_array();
  ASSERT_EQ(modes.size(), 3u);
  EXPECT_EQ(json::to_text(modes[0]),
            R"({"description":"Record nothing. The fleet-wide default.","type":"string","const":"off"})");
  EXPECT_EQ(modes[1].at("const"), "errors");
  // Only the opening paragraph is pinned; the blank line after it shows that the description
  // continues, and the rest may be reworded freely.
  EXPECT_TRUE(std::string(modes[1].at("description").as_string()).starts_with("Record failed runs only.\n\n"));
  EXPECT_EQ(modes[2].at("const"), "all");
  // An optional reference with its description; an optional text; the any-value kinds.
  const auto& capture = property("Interface", "capture");
  EXPECT_EQ(keys_of(capture), (std::vector<std::string>{"description", "anyOf"}));
  EXPECT_EQ(capture.at("anyOf"), parse(R"([{"$ref":"#/$defs/CaptureSetting"},{"type":"null"}])"));
  EXPECT_EQ(json::to_text(property("Interface", "notes")),
            R"({"description":"Additional free-form documentation notes shown under the endpoint description.",)"
            R"("type":["string","null"]})");
  // A described any value is left with its description alone, without a `type`. One without a
  // description has nothing to write and becomes the schema `true`, as `not_starts_with` shows on
  // the next line.
  EXPECT_EQ(keys_of(property("Interface", "request_example")), (std::vector<std::string>{"description"}));
  EXPECT_EQ(property("Test", "not_starts_with"), boost::json::value(true));
  EXPECT_EQ(property("Test", "http_response").at("description"),
            "Static HTTP response value to return when this test is evaluated.");
  // The expected text is parsed and written again, so both sides have their line breaks and quotes
  // escaped by the same writer. Parsing keeps the order of the keys, so that order is still
  // compared.
  EXPECT_EQ(json::to_text(property("Action", "actions")),
            json::to_text(parse(R"({"description":"Nested actions for lookup.\n\n## Example\n```yaml\n)"
                                R"(lookup: a|body::users|\nactions:\n)"
                                R"(  - name: GetToken\n    http:\n      url: https://auth.example.com/token\n```",)"
                                R"("type":["array","null"],"items":{"$ref":"#/$defs/Action"}})")));
  EXPECT_EQ(json::to_text(property("NetworkPolicy", "mode")),
            R"({"description":"`enforce` (default) blocks denied requests; `monitor` logs only.",)"
            R"("anyOf":[{"$ref":"#/$defs/NetworkMode"},{"type":"null"}]})");
  // The limits come from the integer's type: an unsigned 16-bit number runs from 0 to 65535. The
  // null of the optional goes into `type` and leaves the limits as they are.
  EXPECT_EQ(json::to_text(property("DenyResponse", "status")),
            R"({"description":"HTTP status code. Defaults to 403. Set to 404 to hide a route's existence.",)"
            R"("type":["integer","null"],"format":"uint16","minimum":0,"maximum":65535})");
  EXPECT_EQ(json::to_text(def("RateLimitScope")),
            R"({"description":"Identifier a [`RateLimitRule`] buckets requests by. Defaults to `ip`.",)"
            R"("oneOf":[{"description":"Bucket by the policy's resolved `source` IP address. Default.",)"
            R"("type":"string","const":"ip"}]})");
  EXPECT_EQ(json::to_text(property("HttpRequest", "data_type")),
            R"({"description":"How to encode the body and read the response. Inferred when unset.",)"
            R"("anyOf":[{"$ref":"#/$defs/DataType"},{"type":"null"}]})");
  // The undocumented words are gathered into one `enum` at the front, and the documented `ndjson`
  // follows as a constant of its own.
  EXPECT_EQ(json::to_text(def("DataType").at("oneOf").at(0)), R"({"type":"string","enum":["text","json","csv","xml"]})");
  EXPECT_EQ(def("DataType").at("oneOf").at(1).at("const"), "ndjson");
  EXPECT_EQ(json::to_text(def("ProxyHeaders").at("anyOf").at(0)),
            R"({"description":"When true, all incoming headers are passed through.","type":"boolean"})");
  const auto& state = def("StateAction");
  EXPECT_EQ(keys_of(state), (std::vector<std::string>{"description", "oneOf"}));
  // This alternative of the choice carries a value, so it is an object with one key, `advance`,
  // whose value refers to the definition of its settings.
  EXPECT_EQ(keys_of(state.at("oneOf").at(2)),
            (std::vector<std::string>{"description", "type", "properties", "required", "additionalProperties"}));
  EXPECT_EQ(state.at("oneOf").at(2).at("properties"), parse(R"({"advance":{"$ref":"#/$defs/StateSet"}})"));
  // The shapes of a comparison are written in place, not as definitions.
  EXPECT_FALSE(document_->at("$defs").as_object().contains("CompareValueTarget"));
  // The alternative that stands in place is recognised by its required key, `file_path`.
  EXPECT_EQ(def("CompareValue").at("anyOf").at(1).at("required"), (boost::json::array{"file_path"}));
}

// Gathers all defaults and examples found among the definitions' properties and compares the whole
// maps. A default or example that is added, lost or changed on any such property fails here until
// the list is brought up to date. The root's own properties are not gathered.
TEST_F(SchemaDocument, DefaultsAndExamplesOnlyWhereDocumented) {
  std::map<std::string, std::string> defaults;
  std::map<std::string, std::string> examples;
  for (const auto& d : document_->at("$defs").as_object()) {
    // Enumerations and choices have no properties of their own and are passed over.
    const auto* properties = d.value().as_object().if_contains("properties");
    if (!properties) continue;
    for (const auto& p : properties->as_object()) {
      // A property may be the schema `true`, which is not an object and can have neither a default
      // nor an example.
      if (!p.value().is_object()) continue;
      const std::string where = std::string(d.key()) + "." + std::string(p.key());
      // Kept as text so that values which look alike stay apart: the multiplier must be written as
      // 2.0 and not 2, and a default of null is stored as "null", whereas a property without a
      // default has no entry.
      if (const auto* v = p.value().as_object().if_contains("default")) defaults[where] = json::to_text(*v);
      if (const auto* v = p.value().as_object().if_contains("examples")) examples[where] = json::to_text(*v);
    }
  }
  EXPECT_EQ(defaults, (std::map<std::string, std::string>{
                          {"McpTool.enabled", "false"},
                          {"Schedule.max_attempts", "1"},
                          {"Schedule.retry_backoff_seconds", "60"},
                          {"Schedule.retry_backoff_multiplier", "2.0"},
                          {"Schedule.max_backoff_seconds", "3600"},
                          {"Schedule.timezone", "null"},
                          {"StreamOut.to", "\"channel\""},
                          {"Pagination.no_pages", "0"},
                          {"Pagination.page_marker", "0"},
                          {"Pagination.increment", "1"},
                          {"Pagination.page_start", "1"},
                          {"EmitMetric.type", "\"counter\""},
                          {"Database.user", "null"},
                          {"Database.host", "null"},
                          {"Database.dbname", "null"},
                          {"Database.params", "null"},
                          {"McpServer.default", "false"},
                      }));
  EXPECT_EQ(examples, (std::map<std::string, std::string>{
                          {"Test.data_type", R"(["Number","String","Array","Object"])"},
                          {"Retry.attempts", "[3]"},
                          {"Retry.delay", "[1000]"},
                          {"CommandRun.timeout", R"(["30s","2m"])"},
                          {"CommandRun.shell", R"(["/bin/sh","/bin/bash"])"},
                          {"HttpRequest.proxy", R"(["http://proxy.internal:8080"])"},
                          {"HttpRequest.method", R"(["GET","POST","PUT","PATCH","DELETE","HEAD","OPTIONS"])"},
                          {"Sftp.operation", R"(["list","get","put","delete","rename","mkdir"])"},
                          {"Sftp.encoding", R"(["text","base64"])"},
                          {"Email.from", R"(["no-reply@example.com"])"},
                          {"Email.to", R"(["a|body::email|","alice@example.com, bob@example.com"])"},
                          {"DocumentOperation.operation",
                           R"(["find","findOne","findOneAndDelete","findOneAndReplace","insertOne","insertMany",)"
                           R"("updateOne","updateMany","deleteOne","deleteMany","aggregate"])"},
                      }));
  // The default of a referenced type stands beside `$ref`, after the description, and no `anyOf`
  // is put around the reference.
  EXPECT_EQ(keys_of(property("StreamOut", "to")), (std::vector<std::string>{"description", "$ref", "default"}));
}

// The contract of an interface keeps its history and its facts, and the two flat examples point to
// the keys that hold an example now.
TEST_F(SchemaDocument, InterfaceContractAndTheFlatExamples) {
  // Looks for fragments of the description and not for the whole text. The line breaks inside the
  // fragments must match as well, so wrapping those sentences differently fails the test.
  const std::string contract(def("InterfaceContract").at("description").as_string());
  for (const char* fact :
       {"What an interface accepts or returns, as a contract: a shape and an example of it.\n\n",
        "One type serves both directions so the two sides stay symmetric",
        "with 299 hand-written examples across the marketplace packs that\nnothing validated",
        "the example is\nbest produced by promoting a recorded run rather than typing one out."}) {
    EXPECT_NE(contract.find(fact), std::string::npos) << fact;
  }
  EXPECT_TRUE(std::string(property("InterfaceContract", "schema").at("description").as_string())
                  .starts_with("JSON Schema for this side of the call. Derived from assertions "
                               "when omitted.\n"));
  const std::pair<const char*, const char*> flat[] = {
      {"request_example", "use `accepts: { example: \u2026 }`"},
      {"response_example", "use `produces: { example: \u2026 }`"}};
  // Each old key must name its own replacement: `request_example` points to `accepts` and
  // `response_example` to `produces`. Swapping the two texts would fail.
  for (const auto& [key, pointer] : flat) {
    const std::string text(property("Interface", key).at("description").as_string());
    EXPECT_NE(text.find(pointer), std::string::npos) << key << ": " << text;
  }
}

// Every record is closed except the two that tolerate unknown keys; the second spellings the
// readers take stay out, so that an editor steers to the first, and a leaf requires `data_type`.
// Only `synchronous` of a database entry is described.
TEST_F(SchemaDocument, ClosedRecordsAndReaderOnlyNames) {
  // A definition counts as open when it has properties but no `additionalProperties` key.
  // Definitions without properties, such as enumerations, don't count. The names are expected in
  // the order of the definitions.
  std::vector<std::string> open;
  for (const auto& d : document_->at("$defs").as_object()) {
    const auto& o = d.value().as_object();
    if (o.contains("properties") && !o.contains("additionalProperties")) open.emplace_back(d.key());
  }
  EXPECT_EQ(open, (std::vector<std::string>{"Schedule", "TransformExtractArray"}));
  EXPECT_FALSE(def("Test").at("properties").as_object().contains("contains_value"));
  EXPECT_EQ(keys_of(def("FieldType").at("properties")), (std::vector<std::string>{"data_type", "validate"}));
  EXPECT_EQ(def("FieldType").at("required"), parse(R"(["data_type"])"));
  // These keys must stay out of the schema of `Action`, so an editor neither offers them nor takes
  // them as known.
  for (const char* key : {"run_when_finished", "input_json", "lookup_timeout"}) {
    EXPECT_FALSE(def("Action").at("properties").as_object().contains(key)) << key;
  }
  std::vector<std::string> described;
  for (const auto& p : def("Database").at("properties").as_object()) {
    // The kind is tested first because a property without a type or a description may be written
    // as `true`.
    if (p.value().is_object() && p.value().as_object().contains("description")) described.emplace_back(p.key());
  }
  EXPECT_EQ(described, std::vector<std::string>{"synchronous"});
  EXPECT_FALSE(def("GlobalConfig").at("properties").as_object().contains("websockets"));
  for (const char* key : {"cx_uuid", "cx_org_uuid", "metrics_enabled"}) {
    EXPECT_FALSE(document_->at("properties").as_object().contains(key)) << key;
  }
  EXPECT_EQ(property("Interface", "actions").at("type"), (boost::json::array{"array", "null"}));
  // An unsigned size is given the format "uint", without a width, unlike the "uint16" of an HTTP
  // status.
  EXPECT_EQ(property("Action", "lookup_concurrency").at("format"), "uint");
}

// ---- Real validators -------------------------------------------------------------------------

struct Peers {
  // The interpreter has a fixed path, because the validator is looked for among that Python's
  // modules. `node` has no default and is filled in by `find_peers`.
  std::filesystem::path python = "/usr/bin/python3";
  std::filesystem::path node;
  std::filesystem::path modules;
  std::filesystem::path scripts = docs::source_dir() / "tests/config/schema_peers";
};

// The validators, or a skip (a failure when the suite runs with its services) naming what is missing.
std::optional<Peers> find_peers(bool need_node) {
  // Returns the paths of the programs, or nothing when one is missing; the calling test must then
  // skip itself. `need_node` adds node and its two packages to what is looked for.
  Peers peers;
  std::string missing;
  // One short run answers two questions: the exit status is 0 only if the interpreter starts and
  // can import the module.
  if (docs::run_program({peers.python.string(), "-c", "import jsonschema"}).status != 0) {
    missing = "python3-jsonschema (/usr/bin/python3)";
  }
  if (need_node) {
    // Set before the check for node, because the two package files are looked up below this
    // folder.
    peers.modules = docs::source_dir() / ".deps/schema-peers/node_modules";
    auto node = docs::find_program("node");
    if (!node) {
      missing = "node";
    } else if (!std::filesystem::exists(peers.modules / "ajv/dist/2020.js") ||
               !std::filesystem::exists(peers.modules / "yaml-language-server/bin/yaml-language-server")) {
      missing = "ajv and yaml-language-server (.deps/schema-peers, from scripts/setup.sh --tests)";
    } else {
      peers.node = *node;
    }
  }
  if (missing.empty()) return peers;
  // `ADD_FAILURE` records the failure without returning, which lets it be used in a function that
  // returns a value. The caller still skips afterwards, but the test is reported as failed because
  // a recorded failure outweighs the skip.
  if (docs::services_required()) {
    ADD_FAILURE() << "missing " << missing;
  } else {
    std::cerr << "skipping: missing " << missing << "\n";
  }
  return std::nullopt;
}

// Owns a directory for the files handed to the validators and removes it with its contents when
// the test ends, also when an ASSERT returns early.
class TempDir {
 public:
  // The process id keeps test programs running side by side apart. Within one process the name is
  // the same each time, so two of these must not be alive at once: the first one destroyed would
  // take the other's files with it.
  TempDir() : path_(std::filesystem::temp_directory_path() / ("corvane-schema-" + std::to_string(::getpid()))) {
    std::filesystem::create_directories(path_);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::filesystem::path write(const std::string& name, const std::string& text) const {
    auto p = path_ / name;
    // The stream is a temporary and is closed at the end of this statement, so the text is fully
    // written before the path is given to another program.
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }

 private:
  std::filesystem::path path_;
};

// Reads the bytes unchanged. A file that can't be opened gives an empty text and no error.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// One JSON object per output line.
std::vector<boost::json::value> json_lines(const std::string& output) {
  std::vector<boost::json::value> out;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) {
    // Other output, such as notices or blank lines, is passed over. A line that starts with a
    // brace but is not valid JSON throws and fails the test.
    if (!line.empty() && line.front() == '{') out.push_back(boost::json::parse(line));
  }
  return out;
}

// Checks the schema itself, before any configuration is held against it: Python tests it against
// the rules of its own draft, and ajv shows that it compiles. The scripts get the schema as their
// only argument here.
TEST(SchemaValidators, TheDocumentIsValidDraft202012AndCompilesUnderAjv) {
  auto peers = find_peers(true);
  if (!peers) GTEST_SKIP();
  TempDir dir;
  const auto schema = dir.write("corvane.schema.json", integration_config_schema_text());
  auto python = docs::run_program({peers->python.string(), (peers->scripts / "check_schema.py").string(), schema.string()});
  EXPECT_EQ(python.status, 0) << python.output;
  // The scripts' answers are compared as text, and they differ in spacing: Python's has a blank
  // after the colon, that of ajv has none.
  EXPECT_NE(python.output.find(R"({"meta": "ok"})"), std::string::npos) << python.output;
  ::setenv("CORVANE_SCHEMA_PEERS", peers->modules.c_str(), 1);
  // The folder of the packages is not among the arguments; it is handed over by the environment
  // variable, which must therefore be set before node starts.
  auto ajv = docs::run_program({peers->node.string(), (peers->scripts / "check_ajv.cjs").string(), schema.string()});
  EXPECT_EQ(ajv.status, 0) << ajv.output;
  EXPECT_NE(ajv.output.find(R"({"compile":"ok"})"), std::string::npos) << ajv.output;
}

// What a fixture expects, from its first lines: "# valid" or "# invalid at <pointer>", then
// "# readers accept" or "# readers refuse" where the readers and the schema part (the gaps the
// schema leaves by design). Without such a line the readers accept exactly what is valid.
struct Expectation {
  // The defaults describe a file without any marker lines: valid and accepted by the readers. `at`
  // is a JSON pointer and has a meaning only when `valid` is false; empty, it stands for the root.
  bool valid = true;
  std::string at;
  bool readers_accept = true;
};

// Works on the raw text, because the markers are YAML comments and are gone once the file is
// parsed.
Expectation expectation_of(const std::string& text) {
  Expectation e;
  const std::string invalid = "# invalid at";
  if (text.starts_with(invalid)) {
    e.valid = false;
    // Takes the rest of the first line. From "# invalid at /interfaces/a" this leaves "
    // /interfaces/a", and the next line drops the blank. From "# invalid at" alone it leaves an
    // empty text, the pointer to the root. Without a line break in the text, `substr` stops at its
    // end.
    e.at = text.substr(invalid.size(), text.find('\n') - invalid.size());
    if (!e.at.empty() && e.at.front() == ' ') e.at.erase(0, 1);
  }
  // The general rule comes first and the explicit lines then override it. The line break in the
  // search means a readers line is found only from the second line on, and if both were present
  // the refusal would win.
  e.readers_accept = e.valid;
  if (text.find("\n# readers accept") != std::string::npos) e.readers_accept = true;
  if (text.find("\n# readers refuse") != std::string::npos) e.readers_accept = false;
  return e;
}

// The sample configurations of the readers' tests use forms that only the readers know: the root
// keys `cx_uuid`, `cx_org_uuid` and `metrics_enabled`, `websockets` in the global block, and a
// record written as a sequence of its fields. The other samples are not configuration files.
const std::map<std::string, std::pair<std::set<std::string>, bool>> kSampleGaps = {
    {"root/orders.yaml", {{"", "/global", "/interfaces/notifyOps/capture"}, true}},
};
// Names alone, without a folder. They are compared only for files below the samples folder, so a
// fixture or an example with one of these names would still be checked.
const std::set<std::string> kNotConfigurations = {"batch_files.yaml", "ip_info.yaml"};

// Accepted equals valid: every fixture of tests/config and every configuration of examples/ is
// read by the readers and validated by python3-jsonschema and ajv, as the same JSON value.
TEST(SchemaValidators, ReadersAcceptWhatTheSchemaFindsValid) {
  // The test works in two passes. The first reads each YAML file, writes it as JSON and notes what
  // the readers make of it; the second runs each validator once over all the JSON files and
  // compares the answers. Starting a validator for each file would be far slower.
  auto peers = find_peers(true);
  if (!peers) GTEST_SKIP();
  const auto root = docs::source_dir();
  std::vector<std::filesystem::path> files;
  for (const char* folder : {"tests/config/schema_fixtures", "tests/config/samples", "examples"}) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root / folder)) {
      if (!entry.is_regular_file() || entry.path().extension() != ".yaml") continue;
      if (std::string(folder) == "tests/config/samples" && kNotConfigurations.contains(entry.path().filename())) continue;
      files.push_back(entry.path());
    }
  }
  // Directory iteration has no fixed order. Sorting gives each file the same instance number in
  // each run, as long as the set of files stays the same.
  std::sort(files.begin(), files.end());
  // Guards against a test that passes because a folder has been moved or emptied and hardly
  // anything was checked.
  ASSERT_GE(files.size(), 18u);

  TempDir dir;
  const auto schema = dir.write("corvane.schema.json", integration_config_schema_text());
  std::vector<std::string> instances;
  // The maps are keyed by the path of the JSON file, since that is the name under which the
  // validators report their results.
  std::map<std::string, std::filesystem::path> source_of;
  std::map<std::string, Expectation> expected;
  std::map<std::string, std::set<std::string>> gap_at;
  std::map<std::string, std::string> accepted;  // "ok" or the readers' message
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string text = read_file(files[i]);
    auto tree = yaml::parse(text);
    ASSERT_TRUE(tree) << files[i];
    // The conversion is done once here, so the readers and both validators judge one and the same
    // value, and differences between YAML parsers can't blur the comparison.
    const boost::json::value value = yaml::to_json(*tree);
    const auto instance = dir.write("instance-" + std::to_string(i) + ".json", json::to_text(value)).string();
    instances.push_back(instance);
    source_of[instance] = files[i];
    expected[instance] = expectation_of(text);
    std::set<std::string> gap_locations;
    // Joins the parent folder and the file name, as in "root/orders.yaml", which is the form of
    // the keys in `kSampleGaps`.
    const auto sample_name = (files[i].parent_path().filename() / files[i].filename()).string();
    if (auto gap = kSampleGaps.find(sample_name); gap != kSampleGaps.end()) {
      // A sample listed there overrides what its text says: it must be invalid at exactly the
      // listed places, while the readers' answer comes from the table.
      expected[instance].valid = false;
      expected[instance].readers_accept = gap->second.second;
      gap_locations = gap->second.first;
    }
    gap_at[instance] = gap_locations;
    auto read = deserialize_integration_config_from_value(value);
    accepted[instance] = read ? "ok" : read.error();
    // A file the readers should accept is also loaded from its YAML text, which covers the path of
    // a real load besides the one from a JSON value.
    if (expected[instance].readers_accept) {
      auto loaded = read_integration_config_yaml_with_path(text);
      // `error()` may be called only on a failed result, hence the choice before the message is
      // written.
      EXPECT_TRUE(loaded) << files[i] << ": " << (loaded ? "" : loaded.error().message);
    }
  }

  std::vector<std::string> python_args{peers->python.string(), (peers->scripts / "check_schema.py").string(),
                                       schema.string()};
  // The schema comes first and the instances follow, the same order for both scripts.
  python_args.insert(python_args.end(), instances.begin(), instances.end());
  auto python = docs::run_program(python_args);
  // Files that break the schema don't change the exit status, as the set includes some on purpose.
  // A status other than 0 therefore means the script itself failed, and its results would be of no
  // use.
  ASSERT_EQ(python.status, 0) << python.output;
  ::setenv("CORVANE_SCHEMA_PEERS", peers->modules.c_str(), 1);
  std::vector<std::string> ajv_args{peers->node.string(), (peers->scripts / "check_ajv.cjs").string(), schema.string()};
  ajv_args.insert(ajv_args.end(), instances.begin(), instances.end());
  auto ajv = docs::run_program(ajv_args);
  ASSERT_EQ(ajv.status, 0) << ajv.output;
  std::map<std::string, bool> ajv_valid;
  for (const auto& line : json_lines(ajv.output)) {
    // Lines without `file` concern the schema as a whole and not an instance.
    if (line.as_object().contains("file")) {
      ajv_valid[std::string(line.at("file").as_string())] = line.at("errors").as_array().empty();
    }
  }

  // Counts the files Python reported on, so that results missing from its output are noticed at
  // the end.
  std::size_t checked = 0;
  for (const auto& line : json_lines(python.output)) {
    if (!line.as_object().contains("file")) continue;
    const std::string file(line.at("file").as_string());
    const auto& source = source_of.at(file);
    const Expectation& e = expected.at(file);
    // A set, because several errors may be reported at one place; only the distinct places count.
    std::set<std::string> locations;
    for (const auto& error : line.at("errors").as_array()) locations.insert(std::string(error.at("at").as_string()));
    const bool valid = locations.empty();
    ++checked;
    EXPECT_EQ(valid, e.valid) << source << ": " << json::to_text(line.at("errors"));
    // The two validators must agree on whether a file is valid. The places of the errors are
    // compared for Python only.
    EXPECT_EQ(ajv_valid.at(file), valid) << source;
    if (!e.valid) {
      const auto& gap = gap_at.at(file);
      // A fixture names one place and must fail there and nowhere else. A sample from the table
      // has a set of places instead, and all of them must be reported.
      EXPECT_EQ(locations, gap.empty() ? std::set<std::string>{e.at} : gap) << source;
    }
    // Holds the readers to the expectation apart from the validators, so an intended gap between
    // the two must be written down to pass.
    EXPECT_EQ(accepted.at(file) == "ok", e.readers_accept) << source << ": " << accepted.at(file);
  }
  EXPECT_EQ(checked, files.size());
}

// An editor pointed at the document: yaml-language-server over stdio flags the faults on their
// lines and shows descriptions on hover.
TEST(SchemaValidators, YamlLanguageServerDiagnosesAndHovers) {
  auto peers = find_peers(true);
  if (!peers) GTEST_SKIP();
  TempDir dir;
  const auto schema = dir.write("corvane.schema.json", integration_config_schema_text());
  // Lines are counted from 0, and the checks below depend on these positions. A line added or
  // removed here shifts both the expected diagnostics and the places to hover.
  const auto yaml = dir.write("orders.yaml",
                              "name: orders\n"               // line 0
                              "interfaces:\n"                // 1
                              "  orders:\n"                  // 2
                              "    metod: GET\n"             // 3: misspelt key
                              "    notes: kept\n"            // 4: hovered
                              "    response:\n"              // 5
                              "      http_code_on_error: 70000\n"  // 6: out of range
                              "    capture: sometimes\n");   // 7: unknown mode
  ::setenv("CORVANE_SCHEMA_PEERS", peers->modules.c_str(), 1);
  // The last arguments are places to hover, as line and column: "4:6" falls inside the key
  // `notes`, and "0:2" inside `name`.
  auto run = docs::run_program({peers->node.string(), (peers->scripts / "check_yls.cjs").string(), schema.string(),
                                yaml.string(), "4:6", "0:2"});
  ASSERT_EQ(run.status, 0) << run.output;
  const auto lines = json_lines(run.output);
  ASSERT_EQ(lines.size(), 1u) << run.output;
  std::map<std::int64_t, std::string> by_line;
  for (const auto& d : lines[0].at("diagnostics").as_array()) {
    // Messages for the same line are joined, so the checks don't depend on how many diagnostics
    // the server gives for one fault.
    by_line[d.at("line").as_int64()] += std::string(d.at("message").as_string()) + "\n";
  }
  // Exactly three lines may be flagged, so the correct ones must stay without a message. This has
  // to come before the lookups below, because `[]` on a map adds an entry for a missing line and
  // would change the size.
  EXPECT_EQ(by_line.size(), 3u) << run.output;
  EXPECT_NE(by_line[3].find("metod"), std::string::npos) << run.output;
  EXPECT_NE(by_line[6].find("65535"), std::string::npos) << run.output;
  EXPECT_NE(by_line[7].find("errors"), std::string::npos) << run.output;
  const auto& hovers = lines[0].at("hovers").as_array();
  // The answers come in the order in which the places were given: first `notes`, then `name`. The
  // count is asserted because both are read by index.
  ASSERT_EQ(hovers.size(), 2u);
  EXPECT_NE(std::string(hovers[0].at("text").as_string())
                .find("Additional free-form documentation notes shown under the endpoint description."),
            std::string::npos)
      << run.output;
  EXPECT_NE(std::string(hovers[1].at("text").as_string()).find("Name of the configuration."), std::string::npos)
      << run.output;
}

}  // namespace
}  // namespace corvane::config
