// Our JSON Schema validator: the wording of each violation, references and patterns, and its
// verdicts and instance locations judged against python3-jsonschema on the configuration schema
// (sample configurations and broken variants) and on the module documents.

#include <filesystem>
#include <fstream>
#include <sstream>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "config/yaml/to_json.hpp"
#include "config/yaml/tree.hpp"
#include "core/json_write.hpp"
#include "support/docs_peers.hpp"
#include "validation/config_checks.hpp"
#include "validation/schema_validator.hpp"

namespace corvane::validation {
namespace {

namespace bj = boost::json;
namespace docs = corvane::testing::docs;

// Compiles the schema, validates one instance and hands the violations to violation_findings for
// their text form. A schema that does not compile records a test failure and yields an empty list,
// so a caller that expects no findings still fails.
std::vector<std::string> findings(const bj::value& schema, const bj::value& instance) {
  auto validator = SchemaValidator::compile(schema);
  EXPECT_TRUE(validator) << (validator ? "" : validator.error());
  if (!validator) return {};
  return violation_findings(validator->validate(instance));
}

TEST(SchemaValidatorWording, EveryViolationKind) {
  // Each property exercises a different keyword, so a single instance can break many of them at
  // once and the expected list shows every wording side by side.
  const auto schema = bj::parse(R"({
    "$defs": {"Name": {"type": "string", "pattern": "^[a-z]+$"}},
    "type": "object",
    "additionalProperties": false,
    "required": ["name", "mode"],
    "properties": {
      "name": {"$ref": "#/$defs/Name"},
      "mode": {"enum": ["a", "b"]},
      "kind": {"const": "x"},
      "size": {"type": "integer", "minimum": 1, "maximum": 9},
      "either": {"type": ["string", "null"]},
      "any": {"anyOf": [{"type": "string"}, {"type": "integer"}]},
      "one": {"oneOf": [{"type": "number"}, {"type": "integer"}]},
      "never": false
    }})");
  // Absent optional members cost nothing: even "never", whose schema is false, is judged only when
  // the instance has it.
  EXPECT_EQ(findings(schema, bj::parse(R"({"name":"ok","mode":"a"})")), std::vector<std::string>{});
  // The expected order is plain byte order of the finished texts: the quote sorts before digits,
  // digits before capitals, capitals before "[". Violations of the root object, such as the
  // missing "mode", carry no location, and both unexpected members share one finding. The value 2
  // breaks oneOf because it is a number and an integer at once.
  EXPECT_EQ(findings(schema, bj::parse(
                                 R"({"name":"Bad","kind":"y","size":0,"either":3,"any":[],"one":2,)"
                                 R"("never":1,"extra":1,"more":2})")),
            (std::vector<std::string>{
                "\"Bad\" does not match \"^[a-z]+$\" (at: /name)",
                "\"mode\" is a required property",
                "\"x\" was expected (at: /kind)",
                "0 is less than the minimum of 1 (at: /size)",
                "2 is valid under more than one of the schemas listed in the 'oneOf' keyword (at: /one)",
                "3 is not of types \"string\", \"null\" (at: /either)",
                "Additional properties are not allowed ('extra', 'more' were unexpected)",
                "False schema does not allow 1 (at: /never)",
                "[] is not valid under any of the schemas listed in the 'anyOf' keyword (at: /any)",
            }));
  // The other side of the same keywords: "s" matches no oneOf branch where 2 matched both, and 10
  // passes the maximum where 0 fell below the minimum. A wrong type on "name" is reported without
  // a pattern finding, since a pattern applies to strings.
  EXPECT_EQ(findings(schema, bj::parse(R"({"name":1,"mode":"c","size":10,"one":"s"})")),
            (std::vector<std::string>{
                "\"c\" is not one of [\"a\",\"b\"] (at: /mode)",
                "\"s\" is not valid under any of the schemas listed in the 'oneOf' keyword (at: /one)",
                "1 is not of type \"string\" (at: /name)",
                "10 is greater than the maximum of 9 (at: /size)",
            }));
  // A number with an integral value is an integer; a boolean is no number.
  EXPECT_TRUE(findings(schema, bj::parse(R"({"name":"a","mode":"a","size":2.0})")).empty());
  EXPECT_EQ(findings(bj::parse(R"({"type":"number"})"), bj::value(true)),
            std::vector<std::string>{"true is not of type \"number\""});
  // A reference without a target and a pattern that is no valid regular expression are refused at
  // compile time, before any instance is seen.
  EXPECT_FALSE(SchemaValidator::compile(bj::parse(R"({"$ref":"#/$defs/Missing"})")));
  EXPECT_FALSE(SchemaValidator::compile(bj::parse(R"({"pattern":"("})")));
}

TEST(SchemaValidatorWording, FindingsSortedDistinctAndCapped) {
  bj::object properties;
  bj::object instance;
  // Forty integers where strings are required give forty different texts, p100 to p139, which is
  // already more than the thirty findings kept.
  for (int i = 0; i < 40; ++i) {
    const std::string name = "p" + std::to_string(100 + i);
    properties[name] = bj::object{{"type", "string"}};
    instance[name] = i;
  }
  // Two equal elements under a patternProperties match add findings from a second keyword to the
  // same capped list.
  instance["dup"] = bj::array{1, 1};
  bj::value schema = bj::object{{"properties", properties},
                                {"patternProperties", bj::object{{"^dup$", {{"items", {{"type", "string"}}}}}}}};
  auto found = findings(schema, instance);
  ASSERT_EQ(found.size(), 30u);
  EXPECT_TRUE(std::is_sorted(found.begin(), found.end()));
  // Sorting is on text, so the value leads and the location follows: i = 0 belongs to p100 and its
  // finding starts with "0 ", ahead of "1 " and "10 ".
  EXPECT_EQ(found.front(), "0 is not of type \"string\" (at: /p100)");
  // Duplicates are judged on the whole text, location included. The same value with the same fault
  // at /0 and /1 therefore stays two findings.
  auto dup = findings(bj::parse(R"({"items":{"type":"string"}})"), bj::parse("[1, 1]"));
  EXPECT_EQ(dup, (std::vector<std::string>{"1 is not of type \"string\" (at: /0)",
                                            "1 is not of type \"string\" (at: /1)"}));
}

TEST(ConfigSchemaValue, CollapsedOnceWithItsValidator) {
  const auto& schema = config_schema_json();
  const auto& root = schema.get_object();
  // Boost.JSON objects keep insertion order, so first and last member can be checked by position;
  // a rewrite that reorders the root would show here.
  EXPECT_EQ(root.begin()->key(), "$schema");
  EXPECT_EQ(root.at("title"), "IntegrationConfig");
  EXPECT_EQ((root.end() - 1)->key(), "$defs");
  for (const char* def : {"Interface", "GlobalConfig", "McpServer", "Database", "Action"}) {
    EXPECT_TRUE(root.at("$defs").as_object().contains(def)) << def;
  }
  // The member was a choice between a reference and null. After the collapse the reference stands
  // directly beside the description, which must survive.
  const auto& network = root.at("properties").at("network").as_object();
  EXPECT_FALSE(network.contains("anyOf"));
  EXPECT_TRUE(network.contains("$ref"));
  EXPECT_TRUE(network.contains("description"));
  // Comparing addresses shows that a second call returns the same object instead of building the
  // schema again.
  EXPECT_EQ(&config_schema_json(), &schema);
  ASSERT_NE(config_schema_validator(), nullptr);

  // The rewrite itself, in both orders and the cases it leaves alone.
  auto collapse = [](std::string_view text) {
    // The rewrite edits the value in place. Comparing serialized text instead of values makes
    // member order part of the expectation.
    auto v = bj::parse(text);
    collapse_nullable_any_of(v);
    return json::to_text(v);
  };
  // The surviving branch's members are appended at the end, so "$ref" lands after "z" and not
  // where "anyOf" stood.
  EXPECT_EQ(collapse(R"({"description":"d","anyOf":[{"$ref":"#/x"},{"type":"null"}],"z":1})"),
            R"({"description":"d","z":1,"$ref":"#/x"})");
  // The null branch may come first, and may spell its type as a one-element array.
  EXPECT_EQ(collapse(R"({"anyOf":[{"type":["null"]},{"$ref":"#/x"}]})"), R"({"$ref":"#/x"})");
  // A surviving branch of true has no members to copy. The empty object left behind accepts
  // everything, just as true does.
  EXPECT_EQ(collapse(R"({"anyOf":[{"type":"null"},true]})"), R"({})");
  // Two branches remain besides null, so there is no single schema to lift out and the text stays
  // as it was.
  EXPECT_EQ(collapse(R"({"anyOf":[{"type":"null"},{"type":"string"},{"type":"integer"}]})"),
            R"({"anyOf":[{"type":"null"},{"type":"string"},{"type":"integer"}]})");
  // Without a null branch a two-way choice is a real choice and is kept.
  EXPECT_EQ(collapse(R"({"anyOf":[{"type":"string"},{"type":"integer"}]})"),
            R"({"anyOf":[{"type":"string"},{"type":"integer"}]})");
}

// ---- Judged by python3-jsonschema -----------------------------------------------------------

std::string read_file(const std::filesystem::path& path) {
  // A file that cannot be opened gives an empty text here, without an error of its own.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Text that does not parse records a failure and becomes a JSON null, so the caller's list keeps
// its length and the test runs on.
bj::value yaml_json(std::string_view text) {
  auto parsed = yaml::parse(text);
  EXPECT_TRUE(parsed);
  return parsed ? yaml::to_json(*parsed) : bj::value();
}

// Sample configurations: the repository's fixtures and a few written here.
std::vector<bj::value> sample_configurations() {
  std::vector<bj::value> samples;
  const auto root = docs::source_dir() / "tests";
  for (const char* dir : {"http_server/fixtures", "loading/fixtures/lint", "loading/fixtures/collect"}) {
    // Directory order is unspecified, so no test may rely on the position of a fixture; a missing
    // directory throws.
    for (const auto& entry : std::filesystem::directory_iterator(root / dir)) {
      const auto ext = entry.path().extension();
      if (ext != ".yml" && ext != ".yaml") continue;
      samples.push_back(yaml_json(read_file(entry.path())));
    }
  }
  // This sample has to be pushed last. The peer test takes samples.back() as the base of the
  // broken variants, whose edits reach into interfaces, orders and the first action by name and
  // index.
  samples.push_back(yaml_json(R"(
name: sample
version: "1"
description: a sample
network:
  mode: enforce
global:
  variables:
    region: eu
mcp_servers:
  sales:
    default: true
interfaces:
  orders:
    route: /orders/{id}
    method: POST
    mcp:
      server: sales
    actions:
      - name: Fetch
        http:
          url: https://api.example.com/orders
          method: GET
          headers:
            accept: application/json
        retry:
          attempts: 3
      - name: Shape
        json_output: {id: "a|Fetch::id|"}
        assert:
          tests:
            - value: a|Fetch::id|
              is_not_empty: true
  nightly:
    schedule:
      cron: "0 3 * * *"
    actions: []
)"));
  return samples;
}

// Broken variants: each changes one place of a sample.
std::vector<bj::value> broken_variants(const bj::value& base) {
  std::vector<bj::value> out;
  // Every edit starts from a fresh copy of the base, so the variants do not build on each other.
  // The base must be an object, or as_object throws.
  auto variant = [&](auto&& edit) {
    bj::value copy = base;
    edit(copy.as_object());
    out.push_back(std::move(copy));
  };
  variant([](bj::object& o) { o["name"] = 5; });
  variant([](bj::object& o) { o.erase("name"); });
  variant([](bj::object& o) { o["unknown_member"] = true; });
  // Collapsing drops the null branch, so a null network may be judged differently by the collapsed
  // schemas and the served one. That is fine: agreement is checked between two validators on one
  // schema, not between schemas.
  variant([](bj::object& o) { o["network"] = nullptr; });
  variant([](bj::object& o) { o["network"] = bj::object{{"mode", "sometimes"}}; });
  // operator[] inserts null for a missing key and as_object then throws, so a renamed interface in
  // the sample ends the test with an exception instead of testing the wrong place.
  variant([](bj::object& o) { o["interfaces"].as_object()["orders"].as_object()["route"] = 7; });
  variant([](bj::object& o) {
    o["interfaces"].as_object()["orders"].as_object()["actions"].as_array()[0].as_object()["retry"] =
        bj::object{{"attempts", -1}};
  });
  variant([](bj::object& o) {
    o["interfaces"].as_object()["orders"].as_object()["actions"].as_array()[0].as_object()["http"] = "x";
  });
  variant([](bj::object& o) {
    // Appends a third action after Fetch and Shape, with a wrongly typed name and an unknown
    // member, which puts violations at array index 2.
    o["interfaces"].as_object()["orders"].as_object()["actions"].as_array().push_back(
        bj::object{{"name", 1}, {"json_output", 1}, {"nonsense", {1, 2}}});
  });
  // Second spellings: one the published schema does not list, and a required field under its
  // second spelling, under neither, and under both.
  variant([](bj::object& o) {
    auto& action = o["interfaces"].as_object()["orders"].as_object()["actions"].as_array()[0].as_object();
    action["input_json"] = bj::object{{"a", 1}};
    action["lookup_timeout"] = 5;
  });
  // The leaves come in the order second spelling alone, neither spelling, both spellings at once.
  for (const char* leaf : {R"({"type":"Number"})", R"({"validate":{"value":"a"}})",
                           R"({"type":"Number","data_type":"String"})"}) {
    variant([leaf](bj::object& o) {
      auto& action = o["interfaces"].as_object()["orders"].as_object()["actions"].as_array()[0].as_object();
      // The tail closes verify_schema, the test, the list and the assert object in turn, so a leaf
      // has to be one complete JSON object.
      action["assert"] = bj::parse(std::string(R"({"tests":[{"value":"a","verify_schema":{"structure":)") +
                                   leaf + "}}]}");
    });
  }
  variant([](bj::object& o) { o["mcp_servers"] = bj::array{1}; });
  variant([](bj::object& o) { o["global"] = bj::object{{"variables", "no"}, {"databases", 3}}; });
  variant([](bj::object& o) { o["interfaces"] = bj::array{}; });
  // Documents whose root is no mapping at all, where a violation can only sit at the empty root
  // location.
  out.push_back(bj::value("a string"));
  out.push_back(bj::value(nullptr));
  out.push_back(bj::array{});
  return out;
}

// Returns one verdict per instance, each a JSON array of violating locations, or nullopt when the
// Python module cannot be used. That absence is a failure only where the environment demands its
// services.
std::optional<std::vector<bj::value>> judge(const bj::value& schema, const std::vector<bj::value>& instances) {
  const std::filesystem::path python = "/usr/bin/python3";
  // Probing the import on its own keeps a missing module, which may be skipped, apart from a judge
  // script that fails, which may not.
  if (docs::run_program({python.string(), "-c", "import jsonschema"}).status != 0) {
    if (docs::services_required()) ADD_FAILURE() << "missing python3-jsonschema (/usr/bin/python3)";
    return std::nullopt;
  }
  // The process id keeps test processes that run at the same time from sharing a file. Within one
  // process the calls follow one another and each removes its file.
  const auto path = std::filesystem::temp_directory_path() /
                    ("corvane-judge-" + std::to_string(::getpid()) + ".json");
  bj::array list(instances.begin(), instances.end());
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before Python opens it.
  std::ofstream(path, std::ios::binary) << json::to_text(bj::object{{"schema", schema}, {"instances", list}});
  auto result = docs::run_program(
      {python.string(), (docs::source_dir() / "tests/validation/peers/judge.py").string(), path.string()});
  std::filesystem::remove(path);
  // A fatal assertion cannot be used in a function that returns a value, so parsing goes on after
  // a failure; a line that is no JSON then throws.
  EXPECT_EQ(result.status, 0) << result.output;
  std::vector<bj::value> verdicts;
  std::istringstream lines(result.output);
  for (std::string line; std::getline(lines, line);) verdicts.push_back(bj::parse(line));
  return verdicts;
}

// Holds both validators to the same set of violating locations; wording is not compared. The skip
// and the fatal assertions return from this helper alone, so a calling test continues with its
// next statement.
void expect_agreement(const bj::value& schema, const std::vector<bj::value>& instances) {
  auto verdicts = judge(schema, instances);
  if (!verdicts) GTEST_SKIP() << "python3-jsonschema is not available";
  // The loop below indexes verdicts by instance position, so the counts have to match first.
  ASSERT_EQ(verdicts->size(), instances.size());
  auto ours = SchemaValidator::compile(schema);
  ASSERT_TRUE(ours) << ours.error();
  std::size_t invalid = 0;
  for (std::size_t i = 0; i < instances.size(); ++i) {
    // The set sorts the locations and merges repeats: a missing "name" and an unknown member both
    // sit at the root and count as one entry. The judge's arrays must have the same form, since
    // the comparison is on text.
    std::set<std::string> locations;
    for (const auto& v : ours->validate(instances[i])) locations.insert(v.instance_location);
    bj::array mine;
    for (const auto& l : locations) mine.emplace_back(l);
    EXPECT_EQ(json::to_text(mine), json::to_text((*verdicts)[i])) << json::to_text(instances[i]);
    // is_valid is a second entry point, and must say valid exactly when the judge lists no
    // location.
    EXPECT_EQ(ours->is_valid(instances[i]), (*verdicts)[i].as_array().empty());
    if (!locations.empty()) ++invalid;
  }
  // Guards against empty agreement: a run where our validator accepts every instance proves little
  // and fails.
  EXPECT_GT(invalid, 0u);
}

TEST(SchemaValidatorPeer, AgreesOnConfigurations) {
  auto samples = sample_configurations();
  // One sample is written in this file, so at least five must come from the fixture directories;
  // fewer means the fixtures were not found.
  ASSERT_GE(samples.size(), 6u);
  std::vector<bj::value> instances = samples;
  auto broken = broken_variants(samples.back());
  instances.insert(instances.end(), broken.begin(), broken.end());
  // The collapsed schemas (published, and with every key the readers take, as the checks use
  // it) and the generated one as served.
  expect_agreement(config_schema_json(), instances);
  expect_agreement(config_reader_schema_json(), instances);
  expect_agreement(config::integration_config_schema(), instances);
}

// The module types of a schema's definitions, each checked by both validators.
void expect_agreement_on_modules(const bj::value& defs) {
  // Every type needs at least one spec that fails, because expect_agreement rejects a list in
  // which all instances are valid. The "input_json" action is a second spelling, so the published
  // and the reader schema may judge it differently.
  const std::vector<std::pair<std::string, std::vector<std::string>>> modules = {
      {"Database", {R"({"driver":"postgres","host":"db","port":5432})", R"({"driver":7})",
                    R"({"port":"x","unknown":1})", R"("text")"}},
      {"Assert", {R"({"tests":[{"value":"a","is_not_empty":true}]})", R"({"tests":"x"})", R"([])"}},
      {"Action", {R"({"name":"A","json_output":{"a":1}})", R"({"name":"A","http":{"url":1}})",
                  R"({"retry":{"attempts":"x"},"bogus":true})", R"({"name":"A","input_json":{"a":1}})"}},
      {"NetworkPolicy", {R"({"mode":"monitor"})", R"({"mode":"x"})"}},
      {"Schedule", {R"({"cron":"* * * * *"})", R"({"cron":5})"}},
  };
  for (const auto& [type, specs] : modules) {
    if (!defs.as_object().contains(type)) continue;
    // A definition cannot stand alone: the root refers to it by name and carries the complete
    // $defs, so references between definitions resolve too.
    bj::object document{{"$schema", "https://json-schema.org/draft/2020-12/schema"},
                        {"$ref", "#/$defs/" + type},
                        {"$defs", defs}};
    std::vector<bj::value> instances;
    for (const auto& s : specs) instances.push_back(bj::parse(s));
    // Adds the type name to any failure reported inside this pass of the loop.
    SCOPED_TRACE(type);
    expect_agreement(document, instances);
  }
}

TEST(SchemaValidatorPeer, AgreesOnModuleDocuments) {
  expect_agreement_on_modules(config_schema_json().at("$defs"));
  expect_agreement_on_modules(config_reader_schema_json().at("$defs"));
}

}  // namespace
}  // namespace corvane::validation
