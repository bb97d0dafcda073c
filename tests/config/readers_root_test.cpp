// The configuration root and the global block: the root record with its entry points, maps keyed
// by name, the global settings with their databases, secrets and credentials, the MCP server
// identities, the error hand-off and the math transform settings.

#include <gtest/gtest.h>

#include "config/readers_root_forms.hpp"
#include "config/types/integration_config.hpp"
#include "config/types/transform_filter_search.hpp"
#include "config/types/transform_math.hpp"

namespace corvane::config {
namespace {

using testing::both;
using testing::Case;
using testing::JsonCase;
using testing::text_reads;
using testing::yaml_then_json;
using testing::everywhere;
using testing::in_every_form;
using testing::in_json_forms;
using testing::JsonOutcomes;
using testing::Outcomes;



// YAML text refuses a written null where the parsed tree reads it as an empty mapping or record.
Outcomes null_entry(const std::string& text, const std::string& tree, const std::string& json) {
  // One string fills both JSON slots because the JSON value and the JSON text report a null entry
  // in the same words. For `{databases: {d: ~}}` the text slot holds "invalid type: unit value,
  // expected struct Database", the tree slot "ok", and both JSON slots "invalid type: null,
  // expected struct Database".
  return {text, tree, json, json};
}

// The reader's message lists the keys in this order, so the text must match it exactly. The same
// order numbers the positions of the sequence form: `name` is index 6 and `interfaces` index 8 of
// 13. A new root key therefore changes this string, the counts of 13 in the expected messages, and
// the positional arrays in SequenceAndValueForms.
constexpr const char* kRootKeys =
    "expected one of `cx_uuid`, `cx_org_uuid`, `metrics_enabled`, `expose_metrics`, `version`, "
    "`description`, `name`, `docs`, `interfaces`, `global`, `network`, `mcp_servers`, `on_error`";

TEST(ConfigRootReader, FieldsInEveryForm) {
  // The JSON forms are derived from the parsed YAML, so a scalar's type is settled before they see
  // it. In `docs: off` the text reader is asked for a boolean and accepts the word, while the tree
  // has already made it the string "off", which it and both JSON forms refuse. A null `name` works
  // alike: text keeps the characters, the others see a null. When both required fields are absent,
  // as in `{}`, the message names `name`, not `interfaces`.
  const Case cases[] = {
      {"{name: x, interfaces: {}}", everywhere("ok")},
      {"name: x\ninterfaces:\n",
       {"ok", "ok", "invalid type: null, expected a map", "invalid type: null, expected a map"}},
      {"{name: x, interfaces: ~}",
       {"invalid type: unit value, expected a map", "ok", "invalid type: null, expected a map",
        "invalid type: null, expected a map"}},
      {"{name: x, interfaces: [a]}", everywhere("invalid type: sequence, expected a map")},
      {"{interfaces: {}}", everywhere("missing field `name`")},
      {"{name: x}", everywhere("missing field `interfaces`")},
      {"{}", everywhere("missing field `name`")},
      {"{name: ~, interfaces: {}}",
       {"ok", "invalid type: unit value, expected a string",
        "invalid type: null, expected a string", "invalid type: null, expected a string"}},
      {"{name: x, interfaces: {}, metrics_enabled: ~}",
       {"invalid type: unit value, expected a boolean",
        "invalid type: unit value, expected a boolean", "invalid type: null, expected a boolean",
        "invalid type: null, expected a boolean"}},
      {"{name: x, interfaces: {}, cx_uuid: ~, cx_org_uuid: ~, expose_metrics: ~, version: ~, "
       "description: ~, docs: ~, global: ~, network: ~, mcp_servers: ~, on_error: ~}",
       everywhere("ok")},
      {"{name: x, interfaces: {}, docs: off}",
       text_reads("invalid type: string \"off\", expected a boolean")},
      {"{name: x, interfaces: {}, expose_metrics: 'true'}",
       everywhere("invalid type: string \"true\", expected a boolean")},
      {"{name: x, interfaces: {}, version: 1.0}",
       text_reads("invalid type: floating point `1.0`, expected a string")},
      {"{name: x, interfaces: {}, Name: y}",
       everywhere(std::string("unknown field `Name`, ") + kRootKeys)},
      {"{name: x, interfaces: {}, 'name ': y}",
       everywhere(std::string("unknown field `name `, ") + kRootKeys)},
      {"{name: x, interfaces: {a: ~}}",
       null_entry("invalid type: unit value, expected struct Interface", "missing field `actions`",
                  "invalid type: null, expected struct Interface")},
      {"name: x\ninterfaces:\n  a:\n",
       null_entry("missing field `actions`", "missing field `actions`",
                  "invalid type: null, expected struct Interface")},
      {"{name: x, interfaces: {}, global: []}",
       yaml_then_json("invalid type: sequence, expected struct GlobalConfig",
                      "invalid length 0, expected struct GlobalConfig with 8 elements")},
      {"{name: x, interfaces: {}, on_error: {}}", everywhere("missing field `interface`")},
      {"{name: x, interfaces: {}, mcp_servers: [a]}",
       everywhere("invalid type: sequence, expected a map")},
      {"{name: x, interfaces: {}, mcp_servers: {s: ~}}",
       null_entry("invalid type: unit value, expected struct McpServer", "ok",
                  "invalid type: null, expected struct McpServer")},
      // In JSON the array is the sequence form: it ends before `version`.
      {"[name, x]",
       yaml_then_json("invalid type: sequence, expected struct IntegrationConfig",
                      "invalid length 3, expected struct IntegrationConfig with 13 elements")},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the YAML is
  // printed because the rows carry no names of their own.
  for (const auto& c : cases)
    EXPECT_EQ(in_every_form<IntegrationConfig>(c.yaml), c.expected) << c.yaml;

  // The four readings must agree before the values are looked at, so the checks below on one
  // returned record stand for all the forms. The blanks around `description` and the two interface
  // names that differ only in case are there to show that the reader neither trims nor folds them.
  auto config = testing::read_alike<IntegrationConfig>(R"(
name: orders
version: "0.1.0"
description: "  kept as written  "
interfaces:
  getUser: {actions: []}
  GetUser: {actions: [], route: /users}
mcp_servers: {docs: {}, Public Docs: {default: true}}
on_error: {interface: NotifyOps}
)");
  // The result is empty when some form refused the document, so the test has to stop here before
  // the dereferences below.
  ASSERT_TRUE(config);
  EXPECT_EQ(config->name, "orders");
  // This flag is false when not written, yet a written null is refused, as the `metrics_enabled:
  // ~` row shows. `expose_metrics` and `docs` do accept null.
  EXPECT_FALSE(config->metrics_enabled);
  // These keys are absent from the document and must stay unset; the reader may not fill in an
  // empty block for `global` or `network`.
  EXPECT_FALSE(config->expose_metrics || config->docs || config->global || config->network ||
               config->cx_uuid);
  EXPECT_EQ(config->description, "  kept as written  ");
  ASSERT_EQ(config->interfaces.size(), 2u);
  // `getUser` has no route, so finding "/users" under `GetUser` shows that the two entries were
  // kept apart and not merged or swapped.
  EXPECT_EQ(config->interfaces.at("GetUser")->route, "/users");
  EXPECT_EQ(config->mcp_servers->size(), 2u);  // ids are not checked by the reader
  EXPECT_TRUE(config->mcp_servers->at("Public Docs").default_);
  EXPECT_EQ(config->on_error->interface, "NotifyOps");

  // A null `mcp_servers` also reads without error, as the table above shows, so only a look at the
  // value can tell a declared empty map from one that was never given.
  auto empty = testing::read_alike<IntegrationConfig>("{name: x, interfaces: {}, mcp_servers: {}}");
  ASSERT_TRUE(empty && empty->mcp_servers);
  EXPECT_TRUE(empty->mcp_servers->empty());  // declared, and empty: not the same as none

  // Only the YAML text form is used, since read_alike would fail on this document: the other three
  // forms see `version: 1.0` as a number and refuse it.
  IntegrationConfig text;
  ASSERT_EQ(testing::from_yaml_text<IntegrationConfig>(
                "name: x\ninterfaces: {1: {actions: []}}\ndocs: yes\nversion: 1.0\n", &text),
            "ok");
  // The plain word `yes` becomes a boolean because the field asks for one. A quoted 'true' is
  // refused even in this form, as a row above shows.
  EXPECT_EQ(text.docs, true);
  // The scalar's characters are kept as written. Going through a number and back could have given
  // "1" instead of "1.0".
  EXPECT_EQ(text.version, "1.0");
  // An unquoted `1` used as a key becomes the name "1", so lookups are by text even when the key
  // looks like a number.
  EXPECT_EQ(text.interfaces.count("1"), 1u);
}

// A JSON array can stand for the record, with its elements matched to the fields by position.
// These rows fix how many elements are needed, what the error counts, and how the JSON value and
// the JSON text differ when there are too many.
TEST(ConfigRootReader, SequenceAndValueForms) {
  // The number in "invalid length" is the index of the first missing position that may not be left
  // off, not always the array's length. `[null,null]` gives 3: index 2, `metrics_enabled`, has a
  // default and is passed over, and index 3 is then missing. With 14 elements the JSON value
  // reader knows the full length and reports it, while the text reader stops after the 13th and
  // finds trailing characters.
  const JsonCase cases[] = {
      {R"([null,null,true,null,null,null,"n",null,{},null,null,null,null])", both("ok")},
      {R"([null,null])",
       both("invalid length 3, expected struct IntegrationConfig with 13 elements")},
      {R"([])", both("invalid length 0, expected struct IntegrationConfig with 13 elements")},
      {R"([null,null,true,null,null,null,"n",null,{},null,null,null,null,null])",
       {"invalid length 14, expected fewer elements in array", "trailing characters"}},
      {"null", both("invalid type: null, expected struct IntegrationConfig")},
      {R"("x")", both("invalid type: string \"x\", expected struct IntegrationConfig")},
      {R"({"name": "x", "interfaces": null})", both("invalid type: null, expected a map")},
  };
  for (const auto& c : cases)
    EXPECT_EQ(in_json_forms<IntegrationConfig>(c.json), c.expected) << c.json;

  // This entry point takes a JSON value that is already parsed. It should give the same record and
  // the same messages as the generic readers used in the tables.
  auto stored = deserialize_integration_config_from_value(boost::json::parse(
      R"({"name": "n", "interfaces": {"a": {"actions": []}}, "metrics_enabled": true})"));
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_TRUE(stored->metrics_enabled);
  // `nullptr` converts to a JSON null, so this is the "null" row of the table above, taken through
  // the dedicated entry point.
  EXPECT_EQ(deserialize_integration_config_from_value(nullptr).error(),
            "invalid type: null, expected struct IntegrationConfig");
}

// The two readings of a configuration file: YAML text with the path of a failure, and the parsed
// value once markers are resolved.
TEST(ConfigRootReader, FileEntryPoints) {
  // A null `with_path` or `parsed` means that this reading must succeed. `path` is compared only
  // when `with_path` is set, so both are null together in the rows that read.
  struct FileCase {
    const char* text;
    const char* with_path;  // message
    const char* path;
    const char* parsed;
  };
  const FileCase cases[] = {
      {"", "EOF while parsing a value", ".", "EOF while parsing a value"},
      {"---\n", "missing field `name` at line 2 column 1", ".", "missing field `name`"},
      {"~\n", "invalid type: unit value, expected struct IntegrationConfig", ".",
       "missing field `name`"},
      {"- a\n", "invalid type: sequence, expected struct IntegrationConfig", ".",
       "invalid type: sequence, expected struct IntegrationConfig"},
      {"interfaces: {}\n", "missing field `name`", ".", "missing field `name`"},
      {"# a comment first\ninterfaces: {}\n", "missing field `name` at line 2 column 1", ".",
       "missing field `name`"},
      {"name: x\ninterfaces: {}\n---\nname: y\n",
       "deserializing from YAML containing more than one document is not supported", ".",
       "deserializing from YAML containing more than one document is not supported"},
      {"name: x\ninterfaces:\n  getUser:\n    actions: [{name: a}, {name: b}, {retry: 5}]\n",
       "interfaces.getUser.actions[2].retry: invalid type: integer `5`, expected struct Retry at "
       "line 4 "
       "column 45",
       "interfaces.getUser.actions[2].retry", "invalid type: integer `5`, expected struct Retry"},
      {"name: x\ninterfaces: {}\nglobal:\n  databases:\n    main: {port: x}\n",
       "global.databases.main.port: invalid type: string \"x\", expected u16 at line 5 column 18",
       "global.databases.main.port", "invalid type: string \"x\", expected u16"},
      {"name: x\ninterfaces: {}\nversion: 1.0\n", nullptr, nullptr,
       "invalid type: floating point `1.0`, expected a string"},
      {"!config\nname: x\ninterfaces: {}\n", nullptr, nullptr, nullptr},
  };
  // Both entry points read the same text, and their results are checked apart because they need
  // not agree. `version: 1.0` passes the first and fails the second, where the value has already
  // become a number.
  for (const auto& c : cases) {
    auto events = read_integration_config_yaml_with_path(c.text);
    if (c.with_path) {
      // This has to be an ASSERT, since the next lines read the error, which exists only after a
      // failure. A row that unexpectedly reads therefore ends the whole test, not just its own
      // turn of the loop.
      ASSERT_FALSE(events) << c.text;
      EXPECT_EQ(events.error().message, c.with_path) << c.text;
      EXPECT_EQ(events.error().path, c.path) << c.text;
    } else {
      // The streamed operands are evaluated only when the expectation fails, so `error()` is not
      // called on a successful result.
      EXPECT_TRUE(events) << c.text << events.error().message;
    }
    // This reading reports its error as one plain string, with no separate path to compare.
    auto parsed = read_integration_config_yaml(c.text);
    if (c.parsed) {
      ASSERT_FALSE(parsed) << c.text;
      EXPECT_EQ(parsed.error(), c.parsed) << c.text;
    } else {
      EXPECT_TRUE(parsed) << c.text << parsed.error();
    }
  }

  // A key written twice in the root mapping: the message stands alone.
  auto twice = read_integration_config_yaml_with_path("name: x\ninterfaces: {}\ninterfaces: {}\n");
  // The parser refuses the repeated key itself, so there is no record to go on with, and the
  // messages below carry neither a path nor a line.
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message, "duplicate entry with key \"interfaces\"");
  EXPECT_EQ(read_integration_config_yaml("name: x\ninterfaces: {}\ninterfaces: {}\n").error(),
            "duplicate entry with key \"interfaces\"");

  // A nesting limit that the document passes, and one that it does not.
  const char* nested = "name: x\ninterfaces: {a: {actions: [{name: n}]}}\n";
  // The document is five collections deep: the root mapping, `interfaces`, `a`, the `actions`
  // sequence and the mapping inside it. A limit of 5 is just enough, so the limit counts the depth
  // that is still allowed, and 4 fails on the innermost mapping.
  EXPECT_TRUE(read_integration_config_yaml_with_path(nested, 5));
  auto deep = read_integration_config_yaml_with_path(nested, 4);
  ASSERT_FALSE(deep);
  // Only the fixed part of the message is searched for, which leaves out of the test any path or
  // location around it.
  EXPECT_NE(deep.error().message.find("recursion limit exceeded"), std::string::npos);
}

// A key repeated in a mapping, or a key that is not a scalar: the message and the tracked path
// are both the mapping's, since the key is refused before it is read.
TEST(ConfigRootReader, RefusedKeyPathIsTheMappings) {
  // This local type hides the `Case` brought in from the testing namespace, for this test only. A
  // row here needs a path and not four outcomes.
  struct Case { const char* yaml; const char* path; };
  // The path ends at the mapping that holds the bad key and never includes the key. A second
  // `route` under `a` gives "interfaces.a", not "interfaces.a.route", and a second `interfaces` in
  // the root gives ".".
  const Case cases[] = {
      {"name: x\ninterfaces: {}\ninterfaces: {}\n", "."},
      {"name: x\ninterfaces:\n  a:\n    actions: []\n    route: /a\n    route: /b\n",
       "interfaces.a"},
      {"name: x\ninterfaces:\n  a: {actions: []}\n  a: {actions: []}\n", "interfaces"},
      {"name: x\ninterfaces:\n  a:\n    [route]: /a\n", "interfaces.a"},
  };
  for (const auto& c : cases) {
    auto read = read_integration_config_yaml_with_path(c.yaml);
    ASSERT_FALSE(read) << c.yaml;
    EXPECT_EQ(read.error().path, c.path) << c.yaml << " -> " << read.error().message;
  }
}

// Maps whose keys are names chosen by the user.
TEST(NamedMaps, KeysEmptyValuesAndRepeats) {
  // Map keys follow the same rule as text values in this form: the characters of the scalar become
  // the name, whatever type they might have suggested.
  IntegrationConfig text;
  ASSERT_EQ(
      testing::from_yaml_text<IntegrationConfig>(
          "name: x\ninterfaces:\n  1: {actions: []}\n  ~: {actions: []}\n  '': {actions: []}\n"
          "  a: {actions: []}\n  A: {actions: []}\n",
          &text),
      "ok");
  // All five names must be present side by side. A plain `~` is the one-character name "~" and
  // stays distinct from the empty quoted name, and `a` does not collide with `A`.
  for (const char* name : {"1", "~", "", "a", "A"})
    EXPECT_EQ(text.interfaces.count(name), 1u) << name;
  // In the parsed tree the same `~` key is already a null and no longer text, so it cannot serve
  // as a name.
  EXPECT_EQ(testing::from_yaml_tree<IntegrationConfig>("name: x\ninterfaces: {~: {actions: []}}"),
            "invalid type: unit value, expected a string");

  // YAML refuses a name written twice, even with equal values and between plain and quoted forms.
  EXPECT_EQ(testing::from_yaml_text<GlobalConfig>("databases: {a: {}, a: {}}"),
            "duplicate entry with key \"a\"");
  // Keys are compared after the quotes are removed, so `a` and `'a'` are one name.
  EXPECT_EQ(testing::from_yaml_text<GlobalConfig>("databases: {a: {}, 'a': {}}"),
            "duplicate entry with key \"a\"");
  // JSON text keeps the later of two entries with one name.
  GlobalConfig json;
  // This leniency belongs to maps with free names. A record's own field written twice in JSON text
  // is an error, such as "duplicate field `databases`" in the GlobalConfig test.
  ASSERT_EQ(testing::from_json_text<GlobalConfig>(
                R"({"templates": {"t": "first", "t": "second"}, "variables": {"v": 1, "v": [2]}})",
                &json),
            "ok");
  EXPECT_EQ(json.templates->at("t"), "second");
  // The later value replaces the earlier one whole, even when its type differs: the number 1 gives
  // way to the array.
  EXPECT_EQ(json.variables->at("v"), boost::json::parse("[2]"));

  // A required map given with an empty value is an empty map; `~` differs between the forms.
  const Case conditions[] = {
      {"conditions:\n",
       {"ok", "ok", "invalid type: null, expected a map", "invalid type: null, expected a map"}},
      {"{conditions: ~}",
       {"invalid type: unit value, expected a map", "ok", "invalid type: null, expected a map",
        "invalid type: null, expected a map"}},
      {"{target: a}", everywhere("missing field `conditions`")},
  };
  // The rows run on another record that has a required map, which shows that the treatment of
  // empty values seen for `interfaces` is not peculiar to the root.
  for (const auto& c : conditions) {
    EXPECT_EQ(in_every_form<TransformFilterSearch>(c.yaml), c.expected) << c.yaml;
  }
}

TEST(GlobalConfigReader, KeysMapsAndShapes) {
  // These eight names are also the positions of the sequence form, which is why the length
  // messages below say "8 elements".
  const char* keys =
      "expected one of `variables`, `templates`, `databases`, `websockets`, `secrets`, "
      "`http`, `google_credentials`, `aws_credentials`";
  // Eight written nulls read as well as an empty block, so no entry here is required. An error
  // inside an entry keeps the wording of the record it belongs to: `{http: {}}` complains about
  // `url` and names no outer key.
  const Case cases[] = {
      {"{}", everywhere("ok")},
      {"{variables: ~, templates: ~, databases: ~, websockets: ~, secrets: ~, http: ~, "
       "google_credentials: ~, aws_credentials: ~}",
       everywhere("ok")},
      {"{Databases: {}}", everywhere(std::string("unknown field `Databases`, ") + keys)},
      {"{databases: [a]}", everywhere("invalid type: sequence, expected a map")},
      {"{secrets: text}", everywhere("invalid type: string \"text\", expected a map")},
      {"{templates: {a: 5}}", text_reads("invalid type: integer `5`, expected a string")},
      {"{templates: {a: [x]}}", everywhere("invalid type: sequence, expected a string")},
      {"{http: {}}", everywhere("missing field `url`")},
      {"{websockets: {w: {driver: postgres, host: h}}}", everywhere("ok")},
      {"{databases: {d: {Driver: x}}}",
       everywhere(
           "unknown field `Driver`, expected one of `driver`, `conn_string`, `user`, `pass`, "
           "`host`, `port`, `dbname`, `params`, `auth_source`, `max_open_conns`, "
           "`max_idle_conns`, `conn_max_lifetime`, `timeout`, `synchronous`")},
      {"[]", yaml_then_json("invalid type: sequence, expected struct GlobalConfig",
                            "invalid length 0, expected struct GlobalConfig with 8 elements")},
      {"text", everywhere("invalid type: string \"text\", expected struct GlobalConfig")},
  };
  for (const auto& c : cases) EXPECT_EQ(in_every_form<GlobalConfig>(c.yaml), c.expected) << c.yaml;

  auto g = testing::read_alike<GlobalConfig>(R"(
variables: {limit: 10, tags: [a, ~], nested: {z: 1, a: 2}}
templates: {greeting: "Hello a|vars::name|"}
databases: {}
)");
  // The lines below dereference the result and the maps inside it, so a refused document must stop
  // the test here.
  ASSERT_TRUE(g);
  // Comparing the serialized text checks the member order, `z` before `a` as written. Comparing
  // JSON objects would not notice a reordering, because object equality ignores order.
  EXPECT_EQ(boost::json::serialize(g->variables->at("nested")), R"({"z":1,"a":2})");
  EXPECT_TRUE(g->databases && g->databases->empty());  // empty, not absent
  // Blocks that the document does not mention stay unset, unlike `databases` above, which was
  // given as an empty map.
  EXPECT_FALSE(g->secrets || g->http || g->websockets);

  // Accepting null is not the same as being optional in an array. Eight nulls read, but seven fail
  // with length 7 because the last position has to be present. For the repeated `databases`, the
  // JSON value has merged the two members while being parsed, so only the text reader still sees a
  // duplicate.
  const JsonCase json[] = {
      {"[null,null,null,null,null,null,null,null]", both("ok")},
      {"[null,null,null,null,null,null,null]",
       both("invalid length 7, expected struct GlobalConfig with 8 elements")},
      {"[null,null,null,null,null,null,null,null,null]",
       {"invalid length 9, expected fewer elements in array", "trailing characters"}},
      {R"({"databases": {}, "databases": {}})", {"ok", "duplicate field `databases`"}},
      {R"({"templates": {"a": 5}})", both("invalid type: integer `5`, expected a string")},
  };
  for (const auto& c : json) EXPECT_EQ(in_json_forms<GlobalConfig>(c.json), c.expected) << c.json;
}

TEST(DatabaseReader, TrimmedPartsAndValueKinds) {
  // Numbers are strict even in YAML text: a quoted '5432' is a string and is refused. The wording
  // separates the kind from the range: 5432.5 is an "invalid type", while 70000 is an integer
  // above the u16 maximum of 65535 and so an "invalid value". 18446744073709551615 is the largest
  // u64 and must still fit. `timeout` and `conn_max_lifetime` take any kind of value here, even a
  // sequence or a mapping, so their meaning is not settled by this reader.
  const Case cases[] = {
      {"{}", everywhere("ok")},
      {"{port: 5432, max_open_conns: 0, max_idle_conns: 18446744073709551615}", everywhere("ok")},
      {"{port: '5432'}", everywhere("invalid type: string \"5432\", expected u16")},
      {"{port: 5432.5}", everywhere("invalid type: floating point `5432.5`, expected u16")},
      {"{port: 70000}", everywhere("invalid value: integer `70000`, expected u16")},
      {"{port: ~, max_open_conns: ~}", everywhere("ok")},
      {"{max_open_conns: '10'}", everywhere("invalid type: string \"10\", expected u64")},
      {"{timeout: 30, conn_max_lifetime: 30s}", everywhere("ok")},
      {"{timeout: 2.5, conn_max_lifetime: '30'}", everywhere("ok")},
      {"{timeout: [1], conn_max_lifetime: {a: b}}", everywhere("ok")},
      {"{synchronous: normal}", everywhere("ok")},
      {"{synchronous: '1'}", everywhere("ok")},
      {"{synchronous: 1}", text_reads("invalid type: integer `1`, expected a string")},
      {"{user: 5}", text_reads("invalid type: integer `5`, expected a string")},
      {"{host: [a]}", everywhere("invalid type: sequence, expected a string")},
      // In JSON the array is the sequence form: the trimmed parts may be left off, `pass` not.
      {"[a]", yaml_then_json("invalid type: sequence, expected struct Database",
                             "invalid length 3, expected struct Database with 14 elements")},
  };
  for (const auto& c : cases) EXPECT_EQ(in_every_form<Database>(c.yaml), c.expected) << c.yaml;

  // Five parts lose their surrounding white space (Unicode white space); the others keep it.
  auto db = testing::read_alike<Database>(
      "driver: ' postgres'\nconn_string: \"\\tpostgres://h/db\\n\"\nuser: '   '\npass: ' p '\n"
      "host: '  db.local  '\ndbname: \"\\u3000orders\\u00a0\"\nparams: ' a=1 b '\nauth_source: ' "
      "admin '\n"
      "synchronous: ' normal'\n");
  // Every part was written with surrounding blanks, so each comparison below shows whether that
  // part is trimmed or left alone.
  ASSERT_TRUE(db);
  // The leading blank survives, so code that compares the driver name exactly will not match
  // "postgres" here.
  EXPECT_EQ(db->driver, " postgres");
  EXPECT_EQ(db->conn_string, "postgres://h/db");
  // Trimming three blanks leaves an empty string, and that must not turn into an unset value.
  EXPECT_EQ(db->user, "");  // set and empty, not none
  EXPECT_EQ(db->pass, " p ");
  EXPECT_EQ(db->host, "db.local");
  // The value began with U+3000 and ended with U+00A0, neither of them ASCII, so a trim that knows
  // only ASCII blanks would fail here.
  EXPECT_EQ(db->dbname, "orders");
  // Only the ends are trimmed; the blank that separates the two parameters stays.
  EXPECT_EQ(db->params, "a=1 b");
  EXPECT_EQ(db->auth_source, " admin ");
  EXPECT_EQ(db->synchronous, " normal");
  auto nulls = testing::read_alike<Database>("{user: ~, host: ~}");
  ASSERT_TRUE(nulls);
  // A null passes through the trimming as unset, in contrast to the blank `user` above, which ends
  // up set and empty.
  EXPECT_FALSE(nulls->user || nulls->host);

  // `["postgres", " x "]` reports length 3: index 2, `user`, is a trimmed part and may be left
  // off, so the first position truly missing is index 3, `pass`. An empty array stops at once at
  // index 0, `driver`, and 13 elements stop at index 13, `synchronous`.
  const JsonCase json[] = {
      {"[null,null,null,null,null,null,null,null,null,null,null,null,null,null]", both("ok")},
      {"[null,null,null,null,null,null,null,null,null,null,null,null,null]",
       both("invalid length 13, expected struct Database with 14 elements")},
      {R"(["postgres", " x "])",
       both("invalid length 3, expected struct Database with 14 elements")},
      {"[]", both("invalid length 0, expected struct Database with 14 elements")},
      {"[null,null,null,null,null,null,null,null,null,null,null,null,null,null,null]",
       {"invalid length 15, expected fewer elements in array", "trailing characters"}},
      {R"({"port": 1, "port": 2})", {"ok", "duplicate field `port`"}},
      {R"({"dbname": 5})", both("invalid type: integer `5`, expected a string")},
      {"null", both("invalid type: null, expected struct Database")},
  };
  for (const auto& c : json) EXPECT_EQ(in_json_forms<Database>(c.json), c.expected) << c.json;
  Database positional;
  // Trimming has to work for values matched by position too, not only for named fields. Index 1 is
  // `conn_string` and index 4 is `host`.
  ASSERT_EQ(testing::from_json_text<Database>(
                R"([null," c ",null,null," h ",null,null,null,null,null,null,null,null,null])",
                &positional),
            "ok");
  EXPECT_EQ(positional.conn_string, "c");
  EXPECT_EQ(positional.host, "h");

  // Entries of `databases`: a written null differs between the two YAML readings.
  const Case entries[] = {
      {"{databases: {d: ~}}", null_entry("invalid type: unit value, expected struct Database", "ok",
                                         "invalid type: null, expected struct Database")},
      {"databases:\n  d:\n",
       null_entry("ok", "ok", "invalid type: null, expected struct Database")},
  };
  // A database has no required field, so an entry that YAML reads as an empty record succeeds. The
  // secrets further down show the opposite.
  for (const auto& c : entries)
    EXPECT_EQ(in_every_form<GlobalConfig>(c.yaml), c.expected) << c.yaml;
}

TEST(SecretReader, KindFormatAndShapes) {
  // `kind` and `format` are matched exactly, so `Vault` is refused. A variant may be written as a
  // plain name or as a mapping with a null value, `{vault: ~}`. `ttl` is only text at this stage:
  // `abc` is accepted, so a successful read does not mean that the duration can be parsed.
  const Case cases[] = {
      {"{kind: vault}", everywhere("ok")},
      {"{kind: aws-kms, ttl: abc}", everywhere("ok")},
      {"{kind: {vault: ~}, format: ~}", everywhere("ok")},
      {"{ttl: 5m, region: r, http: ~, credential_file: c, config_file: f, data: d, file: x, "
       "format: raw}",
       everywhere("missing field `kind`")},
      {"{}", everywhere("missing field `kind`")},
      {"{kind: Vault}",
       everywhere(
           "unknown variant `Vault`, expected one of `local`, `vault`, `aws-kms`, `command`")},
      {"{kind: vault, format: yaml}",
       everywhere("unknown variant `yaml`, expected one of `raw`, `equal`, `json`")},
      {"{kind: vault, path: x}",
       everywhere("unknown field `path`, expected one of `kind`, `ttl`, `region`, `http`, "
                  "`credential_file`, `config_file`, `data`, `file`, `format`")},
      {"{kind: vault, ttl: 5}", text_reads("invalid type: integer `5`, expected a string")},
      {"{kind: vault, http: {}}", everywhere("missing field `url`")},
      {"[vault]", yaml_then_json("invalid type: sequence, expected struct Secret",
                                 "invalid length 1, expected struct Secret with 9 elements")},
  };
  for (const auto& c : cases) EXPECT_EQ(in_every_form<Secret>(c.yaml), c.expected) << c.yaml;

  // The nine positions follow the key list in the messages above, with `kind` first and `format`
  // last. Eight elements are therefore missing index 8, `format`, although a null in its place
  // would do.
  const JsonCase json[] = {
      {R"(["vault", "5m", null, null, null, null, null, null, "json"])", both("ok")},
      {R"(["vault", "5m", null, null, null, null, null, null])",
       both("invalid length 8, expected struct Secret with 9 elements")},
      {R"(["vault", null, null, null, null, null, null, null, null, null])",
       {"invalid length 10, expected fewer elements in array", "trailing characters"}},
      {R"({"kind": "vault", "ttl": "a", "ttl": "b"})", {"ok", "duplicate field `ttl`"}},
  };
  for (const auto& c : json) EXPECT_EQ(in_json_forms<Secret>(c.json), c.expected) << c.json;

  // `kind` is required, so an entry that YAML treats as an empty record still fails, now with the
  // missing field. The JSON forms refuse the null before any field is looked at.
  const Case entries[] = {
      {"{secrets: {s: ~}}",
       null_entry("invalid type: unit value, expected struct Secret", "missing field `kind`",
                  "invalid type: null, expected struct Secret")},
      {"secrets:\n  s:\n", null_entry("missing field `kind`", "missing field `kind`",
                                      "invalid type: null, expected struct Secret")},
  };
  for (const auto& c : entries)
    EXPECT_EQ(in_every_form<GlobalConfig>(c.yaml), c.expected) << c.yaml;
}

TEST(CredentialReaders, GoogleAndAws) {
  // Both lists of keys in this test are in the order of the sequence form, ten positions for
  // Google and three for AWS.
  const char* google_keys =
      "expected one of `file`, `json`, `type`, `client_email`, `private_key_id`, `private_key`, "
      "`auth_uri`, `token_uri`, `project_id`, `location_id`";
  // `json` holds a JSON document as one string, so `'{}'` is accepted and a nested mapping is
  // refused. No field is required and the reader does not ask for a usable combination: `{}`
  // reads, and so do `file` and `json` together.
  const Case google[] = {
      {"{}", everywhere("ok")},
      {"{file: a.json, json: '{}', project_id: p}", everywhere("ok")},
      {"{client_id: x}", everywhere(std::string("unknown field `client_id`, ") + google_keys)},
      {"{File: x}", everywhere(std::string("unknown field `File`, ") + google_keys)},
      {"{json: {type: service_account}}", everywhere("invalid type: map, expected a string")},
      {"{project_id: 5}", text_reads("invalid type: integer `5`, expected a string")},
      {"{file: ~}", everywhere("ok")},
      {"[a]",
       yaml_then_json("invalid type: sequence, expected struct GoogleCredential",
                      "invalid length 1, expected struct GoogleCredential with 10 elements")},
  };
  for (const auto& c : google)
    EXPECT_EQ(in_every_form<GoogleCredential>(c.yaml), c.expected) << c.yaml;
  // Nine nulls fail at index 9, so the last position must be written even though it may be null.
  const JsonCase google_json[] = {
      {R"(["f", "{}", null, null, null, null, null, null, null, null])", both("ok")},
      {"[null,null,null,null,null,null,null,null,null]",
       both("invalid length 9, expected struct GoogleCredential with 10 elements")},
      {"[]", both("invalid length 0, expected struct GoogleCredential with 10 elements")},
      {R"(["a","b","c","d","e","f","g","h","i","j","k"])",
       {"invalid length 11, expected fewer elements in array", "trailing characters"}},
      {R"({"file": null, "file": "x"})", {"ok", "duplicate field `file`"}},
  };
  for (const auto& c : google_json)
    EXPECT_EQ(in_json_forms<GoogleCredential>(c.json), c.expected) << c.json;

  const char* aws_keys = "expected one of `region`, `access_key_id`, `secret_access_key`";
  // An empty `region` is accepted as it stands; the reader does not check that credentials are
  // filled in.
  const Case aws[] = {
      {"{}", everywhere("ok")},
      {"{region: '', access_key_id: k}", everywhere("ok")},
      {"{session_token: t}", everywhere(std::string("unknown field `session_token`, ") + aws_keys)},
      {"{Region: r}", everywhere(std::string("unknown field `Region`, ") + aws_keys)},
      {"{region: 5}", text_reads("invalid type: integer `5`, expected a string")},
  };
  for (const auto& c : aws) EXPECT_EQ(in_every_form<AwsCredential>(c.yaml), c.expected) << c.yaml;
  // Two of three elements report length 2, since `secret_access_key` has to be present in the
  // array, if only as null.
  const JsonCase aws_json[] = {
      {R"([null, "k", "s"])", both("ok")},
      {R"([null, "k"])", both("invalid length 2, expected struct AwsCredential with 3 elements")},
      {R"([null, null, null, null])",
       {"invalid length 4, expected fewer elements in array", "trailing characters"}},
      {R"({"region": "a", "region": "b"})", {"ok", "duplicate field `region`"}},
  };
  for (const auto& c : aws_json)
    EXPECT_EQ(in_json_forms<AwsCredential>(c.json), c.expected) << c.json;

  // Entries in the global block: an empty value is an empty credential in YAML; null differs.
  const Case entries[] = {
      {"google_credentials:\n  g:\naws_credentials:\n  a:\n",
       null_entry("ok", "ok", "invalid type: null, expected struct GoogleCredential")},
      {"{google_credentials: {g: ~}}",
       null_entry("invalid type: unit value, expected struct GoogleCredential", "ok",
                  "invalid type: null, expected struct GoogleCredential")},
      {"{aws_credentials: {a: ~}}",
       null_entry("invalid type: unit value, expected struct AwsCredential", "ok",
                  "invalid type: null, expected struct AwsCredential")},
      {"{google_credentials: [a]}", everywhere("invalid type: sequence, expected a map")},
  };
  // The first row has a null entry in both credential maps, yet the JSON message names only
  // GoogleCredential: reading stops at the first failure, and the other map is never reported.
  for (const auto& c : entries)
    EXPECT_EQ(in_every_form<GlobalConfig>(c.yaml), c.expected) << c.yaml;
  GlobalConfig later;
  // The later entry wins in a map of records as well, just as for the templates and variables in
  // the NamedMaps test.
  ASSERT_EQ(testing::from_json_text<GlobalConfig>(
                R"({"aws_credentials": {"a": {"region": "x"}, "a": {"region": "y"}}})", &later),
            "ok");
  EXPECT_EQ(later.aws_credentials->at("a").region, "y");
}

TEST(McpServerAndOnErrorReaders, Fields) {
  // `default` may be left out but not written as null, whereas `title` accepts null. It is also
  // strict about its type, so a quoted 'true' is refused in YAML text too.
  const Case servers[] = {
      {"{}", everywhere("ok")},
      {"{title: ~, instructions: Docs}", everywhere("ok")},
      {"{default: ~}",
       {"invalid type: unit value, expected a boolean",
        "invalid type: unit value, expected a boolean", "invalid type: null, expected a boolean",
        "invalid type: null, expected a boolean"}},
      {"{default: 'true'}", everywhere("invalid type: string \"true\", expected a boolean")},
      {"{name: x}",
       everywhere("unknown field `name`, expected one of `title`, `instructions`, `default`")},
      {"{title: 5}", text_reads("invalid type: integer `5`, expected a string")},
  };
  for (const auto& c : servers) EXPECT_EQ(in_every_form<McpServer>(c.yaml), c.expected) << c.yaml;
  // Two elements are enough because `default`, the third position, has a default value and may be
  // left off. One element fails at index 1, `instructions`, which may not.
  const JsonCase server_json[] = {
      {R"(["Docs", "Everything"])", both("ok")},
      {R"(["Docs"])", both("invalid length 1, expected struct McpServer with 3 elements")},
      {"[]", both("invalid length 0, expected struct McpServer with 3 elements")},
      {R"([null, null, true, null])",
       {"invalid length 4, expected fewer elements in array", "trailing characters"}},
      {R"({"title": "a", "title": "b"})", {"ok", "duplicate field `title`"}},
      {"null", both("invalid type: null, expected struct McpServer")},
  };
  for (const auto& c : server_json)
    EXPECT_EQ(in_json_forms<McpServer>(c.json), c.expected) << c.json;
  McpServer two;
  ASSERT_EQ(testing::from_json_text<McpServer>(R"(["Docs", "Everything"])", &two), "ok");
  // The third member was never written in the array and must come out false, and comparing the
  // whole record checks that along with the two texts.
  EXPECT_EQ(two, (McpServer{"Docs", "Everything", false}));

  // `interface` is the only required field. Each status has to fit u16, so 70000 fails, and
  // 4294967296 is one more than the largest u32, so it fails for `max_per_minute`. Zero and an
  // empty list are accepted, and no status is checked for being a real HTTP code. `[NotifyOps,
  // [500], 6]` reads in JSON because its elements stand in field order.
  const Case on_error[] = {
      {"{interface: NotifyOps}", everywhere("ok")},
      {"{interface: NotifyOps, status: [500, 502, 503], max_per_minute: 6}", everywhere("ok")},
      {"{status: [500]}", everywhere("missing field `interface`")},
      {"{}", everywhere("missing field `interface`")},
      {"{interface: x, status: 500}",
       everywhere("invalid type: integer `500`, expected a sequence")},
      {"{interface: x, status: [500, 70000]}",
       everywhere("invalid value: integer `70000`, expected u16")},
      {"{interface: x, status: ['500']}", everywhere("invalid type: string \"500\", expected u16")},
      {"{interface: x, status: [], max_per_minute: 0}", everywhere("ok")},
      {"{interface: x, max_per_minute: ~}", everywhere("ok")},
      {"{interface: x, max_per_minute: 4294967296}",
       everywhere("invalid value: integer `4294967296`, expected u32")},
      {"{interface: x, Status: [500]}",
       everywhere(
           "unknown field `Status`, expected one of `interface`, `status`, `max_per_minute`")},
      {"{interface: ~}",
       {"ok", "invalid type: unit value, expected a string",
        "invalid type: null, expected a string", "invalid type: null, expected a string"}},
      {"[NotifyOps, [500], 6]",
       yaml_then_json("invalid type: sequence, expected struct OnError", "ok")},
      {"[NotifyOps]", yaml_then_json("invalid type: sequence, expected struct OnError",
                                     "invalid length 1, expected struct OnError with 3 elements")},
  };
  for (const auto& c : on_error) EXPECT_EQ(in_every_form<OnError>(c.yaml), c.expected) << c.yaml;
  auto handler =
      testing::read_alike<OnError>("{interface: NotifyOps, status: [500, 500], max_per_minute: 6}");
  ASSERT_TRUE(handler);
  // The list is kept as written: a repeated status is neither dropped nor refused.
  EXPECT_EQ(handler->status, (std::vector<std::uint16_t>{500, 500}));
  auto empty_status = testing::read_alike<OnError>("{interface: x, status: []}");
  EXPECT_TRUE(empty_status->status && empty_status->status->empty());
  // Both members are lists, yet they are not joined. The JSON value reader sees one member left
  // after parsing, and the text reader refuses the second one.
  EXPECT_EQ(in_json_forms<OnError>(R"({"interface": "a", "status": [1], "status": [2]})"),
            (JsonOutcomes{"ok", "duplicate field `status`"}));
}

// The math transform settings, as a transform step holds them.
TEST(TransformMathReader, Fields) {
  // The order here also gives the positions used in the arrays below, with `expressions` at index
  // 1 and `eval_type` at index 4.
  const char* keys =
      "expected one of `target`, `expressions`, `to_string`, `decimal_places`, `eval_type`";
  // Expressions are read as plain text and not parsed, so a successful read says nothing about
  // their syntax, and an empty map is accepted. `decimal_places` is signed, so -1 passes, while
  // 9223372036854775808 is one more than the largest i64. For a sequence in `eval_type` each form
  // has its own wording, because the enum is read differently in each; the four messages cannot be
  // folded into one.
  const Case cases[] = {
      {"{expressions: {total: target.price * target.quantity}}", everywhere("ok")},
      {"{expressions: {}}", everywhere("ok")},
      {"{decimal_places: 2}", everywhere("missing field `expressions`")},
      {"expressions:\n",
       {"ok", "ok", "invalid type: null, expected a map", "invalid type: null, expected a map"}},
      {"{expressions: [a]}", everywhere("invalid type: sequence, expected a map")},
      {"{expressions: {total: 5}}", text_reads("invalid type: integer `5`, expected a string")},
      {"{target: 5, expressions: {}}", text_reads("invalid type: integer `5`, expected a string")},
      {"{expressions: {}, to_string: 'yes'}",
       everywhere("invalid type: string \"yes\", expected a boolean")},
      {"{expressions: {}, decimal_places: -1, to_string: ~, target: ~, eval_type: ~}",
       everywhere("ok")},
      {"{expressions: {}, decimal_places: 2.5}",
       everywhere("invalid type: floating point `2.5`, expected i64")},
      {"{expressions: {}, decimal_places: '2'}",
       everywhere("invalid type: string \"2\", expected i64")},
      // YAML text reads `decimal_places` into 64 signed bits first (integer_forms.hpp).
      {"{expressions: {}, decimal_places: 9223372036854775808}",
       {"invalid type: integer `9223372036854775808`, expected i64",
        "invalid value: integer `9223372036854775808`, expected i64",
        "invalid value: integer `9223372036854775808`, expected i64",
        "invalid value: integer `9223372036854775808`, expected i64"}},
      {"{expressions: {}, eval_type: double}",
       everywhere("unknown variant `double`, expected one of `int`, `float`, `string`, `bool`")},
      {"{expressions: {}, eval_type: Int}",
       everywhere("unknown variant `Int`, expected one of `int`, `float`, `string`, `bool`")},
      {"{expressions: {}, eval_type: {int: ~}}", everywhere("ok")},
      {"{expressions: {}, eval_type: [int]}",
       {"invalid type: sequence, expected a YAML tag starting with '!'",
        "invalid type: sequence, expected a leaf for empty enum, otherwise map naming the fields "
        "for enum",
        "invalid type: sequence, expected string or map", "expected value"}},
      {"{expressions: {}, precision: 2}",
       everywhere(std::string("unknown field `precision`, ") + keys)},
      {"[a]", yaml_then_json("invalid type: sequence, expected struct TransformMath",
                             "invalid length 1, expected struct TransformMath with 5 elements")},
  };
  for (const auto& c : cases) EXPECT_EQ(in_every_form<TransformMath>(c.yaml), c.expected) << c.yaml;

  TransformMath tagged;
  // A YAML tag is another way to name a variant, the one that the text reader's message above asks
  // for. The tag stands alone, with an empty value after it.
  ASSERT_EQ(
      testing::from_yaml_text<TransformMath>("{expressions: {a: b}, eval_type: !int }", &tagged),
      "ok");
  // The value is checked as well as the outcome, since "ok" alone would not show that the tag
  // picked the right variant.
  EXPECT_EQ(tagged.eval_type, MathEvalType::Int);

  // In the array of five nulls `target` accepts its null and reading fails at index 1, since
  // `expressions` is a required map. `{"int": 1}` is refused because a variant without data takes
  // only null as its value. 18446744073709551615 fits an unsigned 64-bit integer but not i64, so
  // it is reported as an invalid value and not as an invalid type.
  const JsonCase json[] = {
      {R"([null, {"t": "target.a + 1"}, null, 2, "float"])", both("ok")},
      {R"([null, {"t": "x"}])",
       both("invalid length 2, expected struct TransformMath with 5 elements")},
      {R"([null, null, null, null, null])", both("invalid type: null, expected a map")},
      {R"({"expressions": null})", both("invalid type: null, expected a map")},
      {R"({"expressions": {}, "expressions": {}})", {"ok", "duplicate field `expressions`"}},
      {R"({"expressions": {}, "eval_type": 5})",
       {"invalid type: integer `5`, expected string or map", "expected value"}},
      {R"({"expressions": {}, "eval_type": {"int": 1}})",
       both("invalid type: integer `1`, expected unit")},
      {R"({"expressions": {}, "decimal_places": 18446744073709551615})",
       both("invalid value: integer `18446744073709551615`, expected i64")},
  };
  for (const auto& c : json) EXPECT_EQ(in_json_forms<TransformMath>(c.json), c.expected) << c.json;
  TransformMath later;
  ASSERT_EQ(
      testing::from_json_text<TransformMath>(R"({"expressions": {"a": "x", "a": "y"}})", &later),
      "ok");
  // Only the last text for `a` remains, so an expression repeated in JSON text is replaced without
  // an error.
  EXPECT_EQ(later.expressions.at("a"), "y");
}

}  // namespace
}  // namespace corvane::config
