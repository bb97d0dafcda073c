// One interface of a configuration and the interface-level settings it holds: the record with its
// words, capture setting and action-list checks, and the readers of stream, MCP tool, contracts,
// parameters, custom log, action defaults and response settings.

#include <gtest/gtest.h>

#include <limits>

#include "config/readers_root_forms.hpp"
#include "config/types/batch_file.hpp"
#include "config/types/integration_config.hpp"
#include "config/types/ip_info.hpp"
#include "config/writing/yaml_text_serializer.hpp"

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





// This text ends each unknown-key message for an interface. It names 35 keys in the order of the
// record's fields, which is also the order the JSON array form follows: counting from 0, `capture`
// is element 0, `actions` 18 and `mcp` 34. A field added to the record changes this list, the "35
// elements" messages and the arrays built in the JsonForms test together.
constexpr const char* kInterfaceKeys =
    "expected one of `capture`, `defaults`, `summary`, `description`, `log`, `tags`, `templates`, "
    "`mqtt`, `ws`, `respond`, `stream`, `subscribe_authorizer`, `public`, `schedule`, `silence`, "
    "`method`, `route`, `show_error_detail`, `actions`, `url`, `conn_string`, `query`, `params`, "
    "`tests`, `assert`, `output`, `response`, `disable_fastpath`, `accepts`, `produces`, "
    "`request_example`, `response_example`, `notes`, `network`, `mcp`";

// Puts the rejected key in front of the shared list with its spelling untouched. `Route` therefore
// fails although `route` is in the list: keys are matched by exact case.
std::string unknown_interface_key(const char* key) {
  return std::string("unknown field `") + key + "`, " + kInterfaceKeys;
}

// `actions` is the one required key, and an empty list satisfies it. The delicate part is null.
// YAML text tells a value left blank, which reads as an empty list, from a written `~`, which is
// refused. The YAML tree takes both as empty, and so at the top level `~` gets as far as the
// missing `actions`. Both JSON forms refuse null in these places.
TEST(InterfaceReader, ShapesKeysAndTheRequiredActions) {
  // Four outcomes belong to a case, in the order YAML text, YAML tree, parsed JSON value, JSON
  // text. `everywhere` expects one outcome of all four, and `yaml_then_json` gives its first to
  // the YAML pair and its second to the JSON pair. `text_reads` expects YAML text to succeed and
  // the other three to give the error, because a bare `5` in YAML text can still be taken as the
  // string "5".
  const Case cases[] = {
      {"{actions: []}", everywhere("ok")},
      {"{}", everywhere("missing field `actions`")},
      {"{route: /a, method: GET}", everywhere("missing field `actions`")},
      {"~",
       {"invalid type: unit value, expected struct Interface", "missing field `actions`",
        "invalid type: null, expected struct Interface",
        "invalid type: null, expected struct Interface"}},
      {"[]", yaml_then_json("invalid type: sequence, expected struct Interface",
                            "invalid length 0, expected struct Interface with 35 elements")},
      {"GET", everywhere("invalid type: string \"GET\", expected struct Interface")},
      {"actions:\n",
       {"ok", "ok", "invalid type: null, expected a sequence",
        "invalid type: null, expected a sequence"}},
      {"{actions: ~}",
       {"invalid type: unit value, expected a sequence", "ok",
        "invalid type: null, expected a sequence", "invalid type: null, expected a sequence"}},
      {"{actions: {}}", everywhere("invalid type: map, expected a sequence")},
      {"{actions: [], Route: /a}", everywhere(unknown_interface_key("Route"))},
      {"{actions: [], request: {}}", everywhere(unknown_interface_key("request"))},
      // The first failure in document order wins.
      {"{routes: /a, actions: [{}, {}]}", everywhere(unknown_interface_key("routes"))},
      {"{actions: [{}, {}], routes: /a}", everywhere("Duplicate action name found: 'None'")},
      {"{actions: [], public: 'true'}",
       everywhere("invalid type: string \"true\", expected a boolean")},
      {"{actions: [], silence: 1}", everywhere("invalid type: integer `1`, expected a boolean")},
      {"{actions: [], public: ~, silence: ~, show_error_detail: ~, disable_fastpath: ~}",
       everywhere("ok")},
      {"{actions: [], method: 5}", text_reads("invalid type: integer `5`, expected a string")},
      {"{actions: [], method: '5'}", everywhere("ok")},
      {"{actions: [], notes: [a]}", everywhere("invalid type: sequence, expected a string")},
      {"{actions: [], tags: [api, 1]}", text_reads("invalid type: integer `1`, expected a string")},
      {"{actions: [], tags: api}", everywhere("invalid type: string \"api\", expected a sequence")},
      {"{actions: [], templates: {ok: 1}}",
       text_reads("invalid type: integer `1`, expected a string")},
      {"{actions: [], templates: [a]}", everywhere("invalid type: sequence, expected a map")},
      {"{actions: [], tests: {}}", everywhere("invalid type: map, expected a sequence")},
      {"{actions: [], params: [a]}", everywhere("invalid type: sequence, expected a map")},
      {"{actions: [], request_example: {b: [1, ~]}, response_example: 0}", everywhere("ok")},
  };
  for (const auto& c : cases) EXPECT_EQ(in_every_form<Interface>(c.yaml), c.expected) << c.yaml;

  // Reading the smallest valid interface must give a default-constructed record, so no reader may
  // fill in a setting that the configuration left out.
  auto only_actions = testing::read_alike<Interface>("actions: []");
  ASSERT_TRUE(only_actions);
  Interface expected;
  EXPECT_TRUE(*only_actions == expected);
  // The run-time state is left for the plan compiler.
  EXPECT_EQ(only_actions->uses_raw_body, RawBodyUse::Unknown);
  // Both fields must be empty, hence the `||` under one EXPECT_FALSE: either of them being set
  // fails the check.
  EXPECT_FALSE(only_actions->compiled || only_actions->fastpath_skip_reason);
  EXPECT_TRUE(only_actions->shared_actions.empty());
}

// The checks run while the list itself is being read. Names are compared by exact case, so `fetch`
// and `Fetch` may stand side by side. A missing name counts as a name too: one unnamed action is
// fine, a second one collides with it as 'None'.
TEST(InterfaceReader, ActionListChecks) {
  // Messages show a name as `Some("...")` with quotes and line breaks escaped, and an absent name
  // as `None`. The nested-action rule depends on the key being present, not on its content:
  // `actions: []` without a lookup already fails, and the same empty list with `lookup: ByName`
  // passes.
  const Case cases[] = {
      {"{actions: [{name: Fetch}, {name: Fetch}]}",
       everywhere("Duplicate action name found: 'Some(\"Fetch\")'")},
      {"{actions: [{}, {}]}", everywhere("Duplicate action name found: 'None'")},
      {"{actions: [{name: fetch}, {name: Fetch}, {}]}", everywhere("ok")},
      {"{actions: [{name: \"Quote\\\"d\\n\"}, {name: \"Quote\\\"d\\n\"}]}",
       everywhere("Duplicate action name found: 'Some(\"Quote\\\"d\\n\")'")},
      {"{actions: [{name: Outer, actions: []}]}",
       everywhere("Action 'Some(\"Outer\")' has nested actions but no lookup defined")},
      {"{actions: [{actions: [{name: In}]}]}",
       everywhere("Action 'None' has nested actions but no lookup defined")},
      {"{actions: [{name: Outer, lookup: ByName, actions: []}]}", everywhere("ok")},
      // Each action passes both checks before the next one is looked at.
      {"{actions: [{name: A, actions: []}, {name: A}]}",
       everywhere("Action 'Some(\"A\")' has nested actions but no lookup defined")},
      {"{actions: [{name: A}, {name: A}, {name: B, actions: []}]}",
       everywhere("Duplicate action name found: 'Some(\"A\")'")},
      // Lists nested in an action are checked by the action reader, with their own messages.
      {"{actions: [{name: A, lookup: ByName, actions: [{name: B}, {name: B}]}]}",
       everywhere("Duplicate nested action name found: 'Some(\"B\")'")},
  };
  for (const auto& c : cases) EXPECT_EQ(in_every_form<Interface>(c.yaml), c.expected) << c.yaml;
}

// A capture setting is either a bare mode or a window with a mode and optional limits, and the two
// are tried in turn without a tag to choose between them. When neither fits, the specific cause is
// lost and one general message remains. `respond` and `output` are plain words, so they still name
// the bad value.
TEST(InterfaceReader, WordsAndTheCaptureSetting) {
  // Shared by all the rejected capture cases below, whether the mode is misspelt, the mode is
  // missing, a key is unknown or a number is out of range.
  const std::string untagged = "data did not match any variant of untagged enum CaptureSetting";
  // Window limits are unsigned 32-bit numbers: 4294967295 is accepted, while 4294967296, -5, 1.5
  // and the quoted '500' are not. A window given as a list needs exactly three elements, with null
  // for an absent limit, so `[all, 30, ~]` reads and `[all]` does not. This list form works in
  // YAML as well, unlike the list form of the structs elsewhere in this test.
  const Case cases[] = {
      {"{actions: [], respond: early, output: none}", everywhere("ok")},
      {"{actions: [], respond: {early: ~}}", everywhere("ok")},
      {"{actions: [], respond: Early}",
       everywhere("unknown variant `Early`, expected `complete` or `early`")},
      {"{actions: [], respond: later}",
       everywhere("unknown variant `later`, expected `complete` or `early`")},
      {"{actions: [], output: api}",
       everywhere("unknown variant `api`, expected one of `http`, `cli`, `none`")},
      {"{actions: [], respond: ~, output: ~, capture: ~}", everywhere("ok")},
      {"{actions: [], capture: errors}", everywhere("ok")},
      {"{actions: [], capture: {errors: ~}}", everywhere("ok")},
      {"{actions: [], capture: {mode: all}}", everywhere("ok")},
      {"{actions: [], capture: {mode: all, for_minutes: 30, for_runs: 500}}", everywhere("ok")},
      {"{actions: [], capture: [all, 30, ~]}", everywhere("ok")},
      {"{actions: [], capture: [errors, ~, 100]}", everywhere("ok")},
      {"{actions: [], capture: {mode: errors, for_minutes: ~}}", everywhere("ok")},
      {"{actions: [], capture: {mode: all, for_runs: 4294967295}}", everywhere("ok")},
      {"{actions: [], capture: sometimes}", everywhere(untagged)},
      {"{actions: [], capture: Errors}", everywhere(untagged)},
      {"{actions: [], capture: 1}", everywhere(untagged)},
      {"{actions: [], capture: {}}", everywhere(untagged)},
      {"{actions: [], capture: [all]}", everywhere(untagged)},
      {"{actions: [], capture: [all, 1, 2, 3]}", everywhere(untagged)},
      {"{actions: [], capture: {for_minutes: 30}}", everywhere(untagged)},
      {"{actions: [], capture: {mode: all, for_hours: 1}}", everywhere(untagged)},
      {"{actions: [], capture: {mode: all, for_minutes: -5}}", everywhere(untagged)},
      {"{actions: [], capture: {mode: all, for_minutes: 4294967296}}", everywhere(untagged)},
      {"{actions: [], capture: {mode: all, for_minutes: 1.5}}", everywhere(untagged)},
      {"{actions: [], capture: {mode: all, for_runs: '500'}}", everywhere(untagged)},
      {"{actions: [], capture: {errors: 1}}", everywhere(untagged)},
      // A node with a tag of its own cannot be buffered for the alternatives (YAML only).
      {"{actions: [], capture: !errors ''}",
       {"untagged and internally tagged enums do not support enum input",
        "untagged and internally tagged enums do not support enum input", untagged, untagged}},
  };
  for (const auto& c : cases) EXPECT_EQ(in_every_form<Interface>(c.yaml), c.expected) << c.yaml;

  // A mapping with a mode and nothing else must become a window without limits, not the bare mode,
  // so the test asks for the `CaptureWindow` alternative. `std::get` throws if the other
  // alternative is held.
  auto window = testing::read_alike<Interface>("{actions: [], capture: {mode: all}}");
  ASSERT_TRUE(window && window->capture);
  EXPECT_EQ(std::get<CaptureWindow>(*window->capture), (CaptureWindow{CaptureMode::All, {}, {}}));
  // The mapping `{errors: ~}` is the long way to write the word `errors`. It has to end in the
  // `CaptureMode` alternative although it looks like a window mapping, and `respond` accepts the
  // same notation.
  auto named =
      testing::read_alike<Interface>("{actions: [], capture: {errors: ~}, respond: {early: ~}}");
  ASSERT_TRUE(named && named->capture);
  EXPECT_EQ(std::get<CaptureMode>(*named->capture), CaptureMode::Errors);
  EXPECT_EQ(named->respond, Respond::Early);

  // YAML keys may name a mode or a window field by its position.
  const Case positions[] = {
      {"{1: ~}", {"ok", "ok", untagged, untagged}},
      {"{7: ~}", everywhere(untagged)},
      {"{0: all, 1: 15}", {"ok", "ok", untagged, untagged}},
      {"{0: all, 3: 15}", everywhere(untagged)},
  };
  for (const auto& c : positions)
    EXPECT_EQ(in_every_form<CaptureSetting>(c.yaml), c.expected) << c.yaml;
  // The table above checks acceptance alone. This reads the tree form once more to see where the
  // values went: 15 must land in the minutes and leave the run limit empty.
  CaptureSetting by_position;
  ASSERT_EQ(testing::from_yaml_tree<CaptureSetting>("{0: all, 1: 15}", &by_position), "ok");
  EXPECT_EQ(std::get<CaptureWindow>(by_position), (CaptureWindow{CaptureMode::All, 15, {}}));
}

// JSON adds two things YAML does not allow here: a record written as an array in field order, and
// a key given twice. The two JSON forms differ on both, because a parsed value has already settled
// its keys and knows its length, while the text reader meets elements and keys one at a time.
TEST(InterfaceReader, JsonForms) {
  // Builds an array with one element for each field. All may be null except number 18, the place
  // of `actions`, which must be a list.
  std::string array35 = "[";
  for (int i = 0; i < 35; ++i) {
    if (i > 0) array35 += ",";
    array35 += i == 18 ? "[]" : "null";
  }
  array35 += "]";
  // The array ends in `,null]`, which is six characters. Cutting those and closing the bracket
  // again leaves 34 elements; for 36, just the bracket is cut before another null is added.
  const std::string array34 = array35.substr(0, array35.size() - 6) + "]";
  const std::string array36 = array35.substr(0, array35.size() - 1) + ",null]";
  // With too many elements the parsed form can count them and reports length 36, whereas the text
  // reader stops after the 35th and complains about what follows. A repeated key passes in the
  // parsed form, since one value per key is left by then. In text it is an error even if the first
  // value was null, and inside `capture` that error is hidden behind the general message.
  const JsonCase cases[] = {
      {array35.c_str(), both("ok")},
      {array34.c_str(), both("invalid length 34, expected struct Interface with 35 elements")},
      {array36.c_str(),
       {"invalid length 36, expected fewer elements in array", "trailing characters"}},
      {"[null]", both("invalid length 1, expected struct Interface with 35 elements")},
      {"null", both("invalid type: null, expected struct Interface")},
      {R"({"actions": null})", both("invalid type: null, expected a sequence")},
      {R"({"actions": [], "route": "/a", "route": "/b"})", {"ok", "duplicate field `route`"}},
      {R"({"actions": [], "route": null, "route": "/b"})", {"ok", "duplicate field `route`"}},
      {R"({"actions": [], "capture": {"mode": "all", "mode": "all"}})",
       {"ok", "data did not match any variant of untagged enum CaptureSetting"}},
  };
  for (const auto& c : cases) EXPECT_EQ(in_json_forms<Interface>(c.json), c.expected) << c.json;

  // The interfaces of a configuration from JSON text: a name given twice keeps the later one.
  InterfaceMap interfaces;
  // A map keyed by free names treats repetition differently from a record: from text, a second
  // `orders` replaces the first without an error, where a second `route` inside one interface
  // would fail.
  ASSERT_EQ(
      testing::from_json_text<InterfaceMap>(
          R"({"orders": {"actions": [], "route": "/a"}, "orders": {"actions": [], "route": "/b"}})",
          &interfaces),
      "ok");
  ASSERT_EQ(interfaces.size(), 1u);
  EXPECT_EQ(interfaces.at("orders")->route, "/b");
  EXPECT_EQ(in_json_forms<InterfaceMap>("[]"), both("invalid type: sequence, expected a map"));
}

// A parameter has four optional strings and settings, so `{}` is valid. An empty or null entry
// follows the same rule as `actions`: blank works in both YAML forms, `~` in the tree form alone,
// and null in neither JSON form.
TEST(ParamReader, FieldsNullsAndShapes) {
  // The last case is about the key, not the value. The YAML tree keeps `1` as an integer and
  // refuses it as a name, YAML text takes it as a string, and in JSON the key is a string from the
  // start.
  const Case cases[] = {
      {"{actions: [], params: {id: {value: 'a|params::id|', default_value: '1'}}}",
       everywhere("ok")},
      {"{actions: [], params: {id: {default_value: 1}}}",
       text_reads("invalid type: integer `1`, expected a string")},
      {"{actions: [], params: {id: {validate: ~, error_message: ~}}}", everywhere("ok")},
      {"{actions: [], params: {id: {values: 1}}}",
       everywhere(
           "unknown field `values`, expected one of `value`, `default_value`, `error_message`, "
           "`validate`")},
      {"{actions: [], params: {id: ~}}",
       {"invalid type: unit value, expected struct Param", "ok",
        "invalid type: null, expected struct Param", "invalid type: null, expected struct Param"}},
      {"actions: []\nparams:\n  id:\n",
       {"ok", "ok", "invalid type: null, expected struct Param",
        "invalid type: null, expected struct Param"}},
      {"{actions: [], params: {id: [a]}}",
       yaml_then_json("invalid type: sequence, expected struct Param",
                      "invalid length 1, expected struct Param with 4 elements")},
      {"{actions: [], params: {id: x}}",
       everywhere("invalid type: string \"x\", expected struct Param")},
      {"{actions: [], params: ~}", everywhere("ok")},
      {"{actions: [], params: {1: {}}}",
       {"ok", "invalid type: integer `1`, expected a string", "ok", "ok"}},
  };
  for (const auto& c : cases) EXPECT_EQ(in_every_form<Interface>(c.yaml), c.expected) << c.yaml;

  // The keys `page` and `Page` must stay two parameters, which is why three entries are expected.
  // `Page: {}` also shows that an empty mapping equals a default `Param`. Markers such as
  // `a|params::id|` are kept as plain text and are not resolved while reading.
  auto i = testing::read_alike<Interface>(R"(
actions: []
params:
  id:
    value: a|params::id|
    error_message: User ID is required
    validate: {is_not_empty: true, regex: "^[0-9]+$"}
  page: {value: a|params::page|, default_value: "1"}
  Page: {}
)");
  ASSERT_TRUE(i && i->params);
  EXPECT_EQ(i->params->size(), 3u);
  const Param& id = i->params->at("id");
  EXPECT_EQ(id.value, "a|params::id|");
  EXPECT_FALSE(id.default_value);
  ASSERT_TRUE(id.validate);
  EXPECT_EQ(id.validate->regex, "^[0-9]+$");
  EXPECT_EQ(i->params->at("page").default_value, "1");
  EXPECT_TRUE(i->params->at("Page") == Param{});

  // Shows what the text form makes of a bare number where a string is wanted: the characters as
  // written, "1". The other three forms reject the same input, so this cannot go through
  // `read_alike`.
  Interface text;
  ASSERT_EQ(
      testing::from_yaml_text<Interface>("{actions: [], params: {n: {default_value: 1}}}", &text),
      "ok");
  EXPECT_EQ(text.params->at("n").default_value, "1");

  // A parameter written as an array needs all four elements, in the order value, default value,
  // error message, validation. Optional fields may be null but not left off: `["a"]` stops with
  // length 1.
  const JsonCase json[] = {
      {R"(["a|params::id|", "1", null, null])", both("ok")},
      {R"(["a"])", both("invalid length 1, expected struct Param with 4 elements")},
      {R"([])", both("invalid length 0, expected struct Param with 4 elements")},
      {R"(["a", "1", null, null, null])",
       {"invalid length 5, expected fewer elements in array", "trailing characters"}},
      {R"({"value": "a", "value": "b"})", {"ok", "duplicate field `value`"}},
  };
  for (const auto& c : json) EXPECT_EQ(in_json_forms<Param>(c.json), c.expected) << c.json;
  // Reads the array form back by field to fix that order; acceptance alone would not notice two
  // strings swapped.
  Param from_array;
  ASSERT_EQ(testing::from_json_text<Param>(R"(["a|params::id|", "1", null, null])", &from_array),
            "ok");
  EXPECT_EQ(from_array.value, "a|params::id|");
  EXPECT_EQ(from_array.default_value, "1");
  EXPECT_FALSE(from_array.error_message || from_array.validate);
}

// `from` is the one required field and `to` falls back to the channel target. The channel is a
// free JSON value, and the flush settings are whole numbers for which 0 is accepted.
TEST(StreamOutReader, TargetFromAndFlushSettings) {
  // `to` is an enum with a single word, and a bad shape gets a different message in each form
  // because each reader expects its own notation for enums. YAML text again reads `~` as
  // characters: as a variant name it is unknown, but as the string for `from` it is accepted.
  const Case cases[] = {
      {"{from: AskModel}", everywhere("ok")},
      {"{}", everywhere("missing field `from`")},
      {"{to: channel}", everywhere("missing field `from`")},
      {"{from: AskModel, to: channel}", everywhere("ok")},
      {"{from: AskModel, to: {channel: ~}}", everywhere("ok")},
      {"{from: AskModel, to: Channel}",
       everywhere("unknown variant `Channel`, expected `channel`")},
      {"{from: AskModel, to: ~}",
       {"unknown variant `~`, expected `channel`",
        "invalid type: unit value, expected a leaf for empty enum, otherwise map naming the fields "
        "for enum",
        "invalid type: null, expected string or map", "expected value"}},
      {"{from: AskModel, to: {channel: 1}}",
       everywhere("invalid type: integer `1`, expected unit")},
      {"{from: AskModel, to: {channel: ~, x: ~}}",
       {"invalid length 2, expected map containing 1 entry",
        "invalid type: map, expected a leaf for empty enum, otherwise map naming the fields for "
        "enum",
        "invalid value: map, expected map with a single key", "expected value"}},
      {"{from: AskModel, to: [channel]}",
       {"invalid type: sequence, expected a YAML tag starting with '!'",
        "invalid type: sequence, expected a leaf for empty enum, otherwise map naming the fields "
        "for enum",
        "invalid type: sequence, expected string or map", "expected value"}},
      {"{from: 5}", text_reads("invalid type: integer `5`, expected a string")},
      {"{from: ~}",
       {"ok", "invalid type: unit value, expected a string",
        "invalid type: null, expected a string", "invalid type: null, expected a string"}},
      {"{from: [a]}", everywhere("invalid type: sequence, expected a string")},
      {"{from: A, channel: ~, flush_ms: ~, flush_chars: ~}", everywhere("ok")},
      {"{from: A, flush_ms: 0, flush_chars: 0}", everywhere("ok")},
      {"{from: A, flush_ms: 2.5}", everywhere("invalid type: floating point `2.5`, expected u64")},
      {"{from: A, flush_chars: '200'}", everywhere("invalid type: string \"200\", expected usize")},
      {"{from: A, flush: 1}", everywhere("unknown field `flush`, expected one of `from`, `to`, "
                                         "`channel`, `flush_ms`, `flush_chars`")},
      {"{From: A}", everywhere("unknown field `From`, expected one of `from`, `to`, `channel`, "
                               "`flush_ms`, `flush_chars`")},
      {"[A]", yaml_then_json("invalid type: sequence, expected struct StreamOut",
                             "invalid length 2, expected struct StreamOut with 5 elements")},
  };
  for (const auto& c : cases) EXPECT_EQ(in_every_form<StreamOut>(c.yaml), c.expected) << c.yaml;

  // With `from` alone, `to` must already hold the channel target, and the three optional settings
  // must be empty instead of holding some default number.
  auto s = testing::read_alike<StreamOut>("from: AskModel");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->from, "AskModel");
  EXPECT_EQ(s->to, StreamTarget::Channel);
  EXPECT_FALSE(s->channel || s->flush_ms || s->flush_chars);
  // The channel may be a marker or a whole structure. Nulls inside a list have to survive, whereas
  // a null for the channel as a whole means that it is absent.
  auto marker = testing::read_alike<StreamOut>("{from: A, channel: 'a|body::session_id|'}");
  EXPECT_EQ(marker->channel, boost::json::value("a|body::session_id|"));
  auto list = testing::read_alike<StreamOut>("{from: A, channel: [a, ~, {b: 1}]}");
  EXPECT_EQ(boost::json::serialize(*list->channel), R"(["a",null,{"b":1}])");
  // A YAML tag can name the variant as well: `!channel` with nothing after it has the same meaning
  // as the word.
  StreamOut tagged;
  ASSERT_EQ(testing::from_yaml_text<StreamOut>("{from: A, to: !channel }", &tagged), "ok");
  EXPECT_EQ(tagged.to, StreamTarget::Channel);
  // Under an interface, an absent or null block is no block; an empty one lacks `from`.
  EXPECT_EQ(in_every_form<Interface>("{actions: [], stream: ~}"), everywhere("ok"));
  EXPECT_EQ(in_every_form<Interface>("{actions: [], stream: {}}"),
            everywhere("missing field `from`"));

  // The length in a message is the position of the first missing element that has no default.
  // `["AskModel"]` lacks `to`, which has one, so the reader moves on and fails at `channel` with
  // length 2, not 1. `[]` fails at once on `from`, with length 0.
  const JsonCase json[] = {
      {R"(["AskModel", "channel", null, null, null])", both("ok")},
      {"[]", both("invalid length 0, expected struct StreamOut with 5 elements")},
      {R"(["AskModel"])", both("invalid length 2, expected struct StreamOut with 5 elements")},
      {R"(["AskModel", "channel"])",
       both("invalid length 2, expected struct StreamOut with 5 elements")},
      {R"(["A", "channel", null])",
       both("invalid length 3, expected struct StreamOut with 5 elements")},
      {R"(["A", "channel", null, null])",
       both("invalid length 4, expected struct StreamOut with 5 elements")},
      {R"(["A", "channel", null, null, null, null])",
       {"invalid length 6, expected fewer elements in array", "trailing characters"}},
      {R"({"from": "A", "to": {"channel": null}})", both("ok")},
      {R"({"from": "A", "to": {"channel": 1}})", both("invalid type: integer `1`, expected unit")},
      {R"({"from": "A", "to": "channel", "to": "channel"})", {"ok", "duplicate field `to`"}},
      {"null", both("invalid type: null, expected struct StreamOut")},
  };
  for (const auto& c : json) EXPECT_EQ(in_json_forms<StreamOut>(c.json), c.expected) << c.json;
}

// Each field may be left out, but they do not treat null alike. `enabled` is a plain boolean that
// is false when absent and refuses null in all four forms; the other fields are optional strings,
// for which null means absent.
TEST(McpToolReader, EnabledStringsAndShapes) {
  const char* keys =
      "expected one of `enabled`, `tool_name`, `description`, `list_authorizer`, `server`";
  const Case cases[] = {
      {"{}", everywhere("ok")},
      {"{enabled: true}", everywhere("ok")},
      {"{enabled: ~}",
       {"invalid type: unit value, expected a boolean",
        "invalid type: unit value, expected a boolean", "invalid type: null, expected a boolean",
        "invalid type: null, expected a boolean"}},
      {"{enabled: 'true'}", everywhere("invalid type: string \"true\", expected a boolean")},
      {"{tool_name: '', description: ~}", everywhere("ok")},
      {"{server: 5}", text_reads("invalid type: integer `5`, expected a string")},
      {"{server: {}}", everywhere("invalid type: map, expected a string")},
      {"{name: x}", everywhere(std::string("unknown field `name`, ") + keys)},
      {"[true]", yaml_then_json("invalid type: sequence, expected struct McpTool",
                                "invalid length 1, expected struct McpTool with 5 elements")},
      {"'yes'", everywhere("invalid type: string \"yes\", expected struct McpTool")},
  };
  for (const auto& c : cases) EXPECT_EQ(in_every_form<McpTool>(c.yaml), c.expected) << c.yaml;

  // An empty string and a missing key must stay distinct, so `tool_name` is compared with "" while
  // `description` must hold nothing.
  auto t = testing::read_alike<McpTool>("{tool_name: '', list_authorizer: nobody}");
  ASSERT_TRUE(t);
  EXPECT_FALSE(t->enabled);
  EXPECT_EQ(t->tool_name, "");  // empty is present, not none
  EXPECT_FALSE(t->description);
  EXPECT_EQ(t->list_authorizer, "nobody");
  // In YAML text the bare word `yes` is a boolean, while the quoted 'true' in the table above
  // remains a string and is rejected. The bare 5 becomes the string "5".
  McpTool text;
  ASSERT_EQ(testing::from_yaml_text<McpTool>("{enabled: yes, server: 5}", &text), "ok");
  EXPECT_TRUE(text.enabled);
  EXPECT_EQ(text.server, "5");

  // The first field has a default, so an empty array gets past it and fails at `tool_name`: `[]`
  // and `[true]` both report length 1.
  const JsonCase json[] = {
      {R"([true, "t", null, null, null])", both("ok")},
      {"[]", both("invalid length 1, expected struct McpTool with 5 elements")},
      {"[true]", both("invalid length 1, expected struct McpTool with 5 elements")},
      {R"([true, "t"])", both("invalid length 2, expected struct McpTool with 5 elements")},
      {R"([true, null, null, null, null, null])",
       {"invalid length 6, expected fewer elements in array", "trailing characters"}},
      {R"({"enabled": true, "enabled": true})", {"ok", "duplicate field `enabled`"}},
  };
  for (const auto& c : json) EXPECT_EQ(in_json_forms<McpTool>(c.json), c.expected) << c.json;
  // The variable starts out holding a tool on purpose. Null has to clear it, and a reader that
  // simply left the target alone would fail the second check.
  std::optional<McpTool> none = McpTool{};
  EXPECT_EQ(testing::from_json_text<std::optional<McpTool>>("null", &none), "ok");
  EXPECT_FALSE(none);
}

// Both fields take a JSON value of any kind, so there is no type error to expect inside them, just
// wrong keys and wrong outer shapes.
TEST(InterfaceContractReader, FreeValues) {
  const Case cases[] = {
      {"{}", everywhere("ok")},
      {"{example: 0, schema: false}", everywhere("ok")},
      {"{example: ~}", everywhere("ok")},
      {"{request_example: {}}",
       everywhere("unknown field `request_example`, expected `schema` or `example`")},
      {"[~, {}]",
       yaml_then_json("invalid type: sequence, expected struct InterfaceContract", "ok")},
      {"text", everywhere("invalid type: string \"text\", expected struct InterfaceContract")},
  };
  for (const auto& c : cases)
    EXPECT_EQ(in_every_form<InterfaceContract>(c.yaml), c.expected) << c.yaml;

  // Zero, false, the empty string and empty containers are real examples. The loop makes sure that
  // none of them is taken for an absent one; null alone has that meaning.
  for (const char* example : {"0", "false", "''", "{}", "[]"}) {
    auto c = testing::read_alike<InterfaceContract>(std::string("example: ") + example);
    ASSERT_TRUE(c && c->example) << example;
  }
  // A null nested in the example is kept, and so is the order of its keys: `id`, `z`, `a` come out
  // as written, not sorted.
  auto kept =
      testing::read_alike<InterfaceContract>("example: {id: ~, z: 1, a: 2}\nschema: just text");
  ASSERT_TRUE(kept);
  EXPECT_EQ(boost::json::serialize(*kept->example), R"({"id":null,"z":1,"a":2})");
  EXPECT_EQ(kept->schema, boost::json::value("just text"));
  // Blank and `~` agree here, unlike for a required list, since both leave an optional value
  // absent.
  auto absent = testing::read_alike<InterfaceContract>("example:\nschema: ~\n");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->example || absent->schema);

  // The array form holds the schema first and the example second. Either may be null, but both
  // places must be there.
  const JsonCase json[] = {
      {R"([null, {"a": 1}])", both("ok")},
      {"[]", both("invalid length 0, expected struct InterfaceContract with 2 elements")},
      {"[1]", both("invalid length 1, expected struct InterfaceContract with 2 elements")},
      {"[1, 2, 3]", {"invalid length 3, expected fewer elements in array", "trailing characters"}},
      {R"({"schema": 1, "schema": 2})", {"ok", "duplicate field `schema`"}},
      {R"("x")", both("invalid type: string \"x\", expected struct InterfaceContract")},
  };
  for (const auto& c : json)
    EXPECT_EQ(in_json_forms<InterfaceContract>(c.json), c.expected) << c.json;
}

// Two small records that share one pattern: fields that may all be absent, a list form in JSON
// alone, and a clear difference between no block and an empty block once they sit under an
// interface.
TEST(CustomLogAndActionDefaults, Readers) {
  const Case logs[] = {
      {"{}", everywhere("ok")},
      {"{level: debug, body: true, params: ~}", everywhere("ok")},
      {"{level: 3}", text_reads("invalid type: integer `3`, expected a string")},
      {"{params: 'yes'}", everywhere("invalid type: string \"yes\", expected a boolean")},
      {"{Level: info}",
       everywhere("unknown field `Level`, expected one of `level`, `body`, `params`, `headers`")},
      {"[info, true, false, true]",
       yaml_then_json("invalid type: sequence, expected struct CustomLog", "ok")},
      {"[info]", yaml_then_json("invalid type: sequence, expected struct CustomLog",
                                "invalid length 1, expected struct CustomLog with 4 elements")},
  };
  for (const auto& c : logs) EXPECT_EQ(in_every_form<CustomLog>(c.yaml), c.expected) << c.yaml;
  EXPECT_EQ(in_json_forms<CustomLog>(R"({"body": true, "body": false})"),
            (JsonOutcomes{"ok", "duplicate field `body`"}));
  // Three states of an optional boolean in one array: true, absent and false. The positions are
  // level, body, params, headers, so the null has to end up in `params`.
  CustomLog from_array;
  ASSERT_EQ(testing::from_json_text<CustomLog>(R"(["info", true, null, false])", &from_array),
            "ok");
  EXPECT_EQ(from_array, (CustomLog{"info", true, std::nullopt, false}));

  // An expected status may be a number or a list that mixes numbers with patterns such as `2xx`.
  // With a single field, the array form is a list within a list: `[[200]]` is one element, the
  // status list, which in turn holds 200.
  const Case defaults[] = {
      {"{}", everywhere("ok")},
      {"{expect_status: ~}", everywhere("ok")},
      {"{expect_status: 404}", everywhere("ok")},
      {"{expect_status: [200, 2xx]}", everywhere("ok")},
      {"{expect_status: true}",
       everywhere("data did not match any variant of untagged enum StatusExpectation")},
      {"{expect: 1}", everywhere("unknown field `expect`, expected `expect_status`")},
      {"[[200]]", yaml_then_json("invalid type: sequence, expected struct ActionDefaults", "ok")},
      {"[]", yaml_then_json("invalid type: sequence, expected struct ActionDefaults",
                            "invalid length 0, expected struct ActionDefaults with 1 element")},
  };
  for (const auto& c : defaults)
    EXPECT_EQ(in_every_form<ActionDefaults>(c.yaml), c.expected) << c.yaml;
  EXPECT_EQ(
      in_json_forms<ActionDefaults>("[null, null]"),
      (JsonOutcomes{"invalid length 2, expected fewer elements in array", "trailing characters"}));
  EXPECT_EQ(in_json_forms<ActionDefaults>(R"({"expect_status": 1, "expect_status": 2})"),
            (JsonOutcomes{"ok", "duplicate field `expect_status`"}));

  // Under an interface: null or empty gives no block, an empty mapping a block without a status.
  auto none = testing::read_alike<Interface>("actions: []\ndefaults:\nlog: ~\n");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->defaults || none->log);
  // The empty mappings must give blocks that are present though they contain nothing, the opposite
  // of the null case just before.
  auto empty = testing::read_alike<Interface>("{actions: [], defaults: {}, log: {}}");
  ASSERT_TRUE(empty && empty->defaults && empty->log);
  EXPECT_FALSE(empty->defaults->expect_status);
}

// Status codes are checked as unsigned 16-bit numbers and for nothing more: 0 and 65535 both pass,
// 65536 does not. A quoted number or a marker in such a field is refused, because the field holds
// a number and has no room for text.
TEST(InterfaceResponseReader, FieldsAndShapes) {
  const char* keys =
      "expected one of `http_code_on_error`, `http_code_inherit_error`, `headers`, `custom_body`, "
      "`http_code_fallback`, `http_code_fallback_strategy`, `logs`";
  // Log entries are records of their own, so their errors surface with their own keys and their
  // own type name. `on` is required in each entry and `database` is optional.
  const Case cases[] = {
      {"{}", everywhere("ok")},
      {"{http_code_on_error: 0, http_code_fallback: 65535}", everywhere("ok")},
      {"{http_code_on_error: 65536}", everywhere("invalid value: integer `65536`, expected u16")},
      {"{http_code_on_error: '503'}", everywhere("invalid type: string \"503\", expected u16")},
      {"{http_code_fallback: 'a|vars::code|'}",
       everywhere("invalid type: string \"a|vars::code|\", expected u16")},
      {"{http_code_fallback_strategy: Last_Action}",
       everywhere("unknown variant `Last_Action`, expected one of `last_action`, "
                  "`last_action_with_error`, `any_action`")},
      {"{http_code_fallback_strategy: {any_action: ~}}", everywhere("ok")},
      {"{http_code_fallback_strategy: {any_action: 1}}",
       everywhere("invalid type: integer `1`, expected unit")},
      {"{http_code_inherit_error: Fetch}",
       everywhere("invalid type: string \"Fetch\", expected a sequence")},
      {"{http_code_inherit_error: [12]}",
       text_reads("invalid type: integer `12`, expected a string")},
      {"{custom_body: {a: 1}}", everywhere("invalid type: map, expected a string")},
      {"{headers: [a]}", everywhere("invalid type: sequence, expected a map")},
      {"{status: 500}", everywhere(std::string("unknown field `status`, ") + keys)},
      {"{HTTP_CODE_ON_ERROR: 500}",
       everywhere(std::string("unknown field `HTTP_CODE_ON_ERROR`, ") + keys)},
      {"{logs: [{on: any}]}", everywhere("ok")},
      {"{logs: [{database: main}]}", everywhere("missing field `on`")},
      {"{logs: [{on: failure}]}",
       everywhere("unknown variant `failure`, expected one of `error`, `success`, `any`")},
      {"{logs: [{on: any, db: x}]}", everywhere("unknown field `db`, expected `on` or `database`")},
      {"{logs: [{on: any, database: [x]}]}",
       everywhere("invalid type: sequence, expected a string")},
      {"{logs: {on: any}}", everywhere("invalid type: map, expected a sequence")},
      {"{logs: [error]}",
       everywhere("invalid type: string \"error\", expected struct InterfaceLog")},
      {"[]", yaml_then_json("invalid type: sequence, expected struct InterfaceResponse",
                            "invalid length 0, expected struct InterfaceResponse with 7 elements")},
  };
  for (const auto& c : cases)
    EXPECT_EQ(in_every_form<InterfaceResponse>(c.yaml), c.expected) << c.yaml;

  // Chosen so that any tidying up would show: a step name listed twice, two headers that differ in
  // case alone, a number beside the same digits in quotes, and an empty log list.
  auto r = testing::read_alike<InterfaceResponse>(R"(
http_code_inherit_error: [Fetch, Fetch]
headers: {X-Count: 5, X-None: ~, x-count: "5"}
custom_body: |
  {"ok": true}
logs: []
)");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->http_code_inherit_error->size(), 2u);
  EXPECT_EQ(r->headers->at("X-Count"), boost::json::value(5));  // a header value is not text
  EXPECT_TRUE(r->headers->at("X-None").is_null());
  EXPECT_EQ(r->headers->at("x-count"), boost::json::value("5"));
  // The block style `|` keeps the line break at the end, so the body is one character longer than
  // the visible line.
  EXPECT_EQ(r->custom_body, "{\"ok\": true}\n");
  EXPECT_TRUE(r->logs && r->logs->empty());  // present and empty
  EXPECT_FALSE(r->http_code_on_error || r->http_code_fallback || r->http_code_fallback_strategy);

  // A log entry can be an array too, but then both places are needed: `["any", null]` reads and
  // `["any"]` stops at length 1. Header names are free keys, so `a` twice is accepted even from
  // text, where a repeated field such as `custom_body` is an error.
  const JsonCase json[] = {
      {"[null,null,null,null,null,null,null]", both("ok")},
      {"[500]", both("invalid length 1, expected struct InterfaceResponse with 7 elements")},
      {"[null,null,null,null,null,null,null,null]",
       {"invalid length 8, expected fewer elements in array", "trailing characters"}},
      {R"({"http_code_fallback_strategy": {"any_action": null}})", both("ok")},
      {R"({"http_code_fallback_strategy": {"any_action": 1}})",
       both("invalid type: integer `1`, expected unit")},
      {R"({"logs": null})", both("ok")},
      {R"({"logs": ["any", null]})",
       both("invalid type: string \"any\", expected struct InterfaceLog")},
      {R"({"logs": [["any", null]]})", both("ok")},
      {R"({"logs": [["any"]]})",
       both("invalid length 1, expected struct InterfaceLog with 2 elements")},
      {R"({"logs": [["any", null, null]]})",
       {"invalid length 3, expected fewer elements in array", "trailing characters"}},
      {R"({"logs": [{"on": "any", "on": "error"}]})", {"ok", "duplicate field `on`"}},
      {R"({"headers": {"a": 1, "a": 2}})", both("ok")},
      {R"({"custom_body": "a", "custom_body": "b"})", {"ok", "duplicate field `custom_body`"}},
  };
  for (const auto& c : json)
    EXPECT_EQ(in_json_forms<InterfaceResponse>(c.json), c.expected) << c.json;
}

// The YAML form of a response block must read back into the same block, from the text and from
// its parsed tree: the action runner writes it, resolves markers in the text and reads it again.
TEST(InterfaceResponseWriter, WritesWhatReadsBack) {
  // Uses a fresh serializer for each call, since `finish` ends the document. A failure comes back
  // as text beginning with "error: ", so it appears in the comparison that follows.
  auto yaml_of = [](const std::optional<InterfaceResponse>& r) {
    YamlTextSerializer s;
    EXPECT_TRUE(write_interface_response(s, r));
    auto text = s.finish();
    return text ? *text : "error: " + text.error();
  };
  // No block is written as null and an empty block as `{}`. Were both written alike, reading back
  // could not tell them apart.
  EXPECT_EQ(yaml_of(std::nullopt), "null\n");
  EXPECT_EQ(yaml_of(InterfaceResponse{}), "{}\n");
  InterfaceResponse strategy;
  strategy.http_code_fallback_strategy = ErrorFallbackStrategy::AnyAction;
  EXPECT_EQ(yaml_of(strategy), "http_code_fallback_strategy: any_action\n");
  // Within a log entry an absent database is written out as null, whereas absent fields of the
  // response itself are left out, as the strategy case above shows.
  InterfaceResponse logs;
  logs.logs = {InterfaceLog{InterfaceLogOn::Error, std::nullopt},
               InterfaceLog{InterfaceLogOn::Any, "main"}};
  // `on` is quoted: other YAML readers take the bare word for a boolean.
  EXPECT_EQ(yaml_of(logs),
            "logs:\n- \"on\": error\n  database: null\n- \"on\": any\n  database: main\n");

  // Filled with strings that look like something else: "404", "yes", "true", "null", "~" and the
  // empty string. Each needs quoting in the output, or it would come back as a number, boolean or
  // null.
  InterfaceResponse full;
  full.http_code_on_error = 503;
  full.http_code_inherit_error = std::vector<std::string>{"Fetch", "404", "yes", ""};
  full.headers = NameMap<boost::json::value>{
      {"Retry-After", boost::json::value("60")},
      {"X-Count", boost::json::value(5)},
      {"X-None", nullptr},
      {"X-Flag", boost::json::value("true")},
      {"X-Obj", boost::json::parse(R"({"b": [1, "~", null], "a": "null"})")}};
  full.custom_body = "404";
  full.http_code_fallback = 500;
  full.http_code_fallback_strategy = ErrorFallbackStrategy::LastActionWithError;
  full.logs = std::vector<InterfaceLog>{};
  InterfaceResponse multiline = full;
  multiline.custom_body = "{\n  \"error\": \"a|Fetch::message|\"\n}\n";
  // Covers the full block, the one with a body of several lines, the empty one and the two partial
  // ones. Two full reads are made of each text.
  for (const InterfaceResponse& r : {full, multiline, InterfaceResponse{}, strategy, logs}) {
    const std::string text = yaml_of(r);
    // The two readers catch different mistakes. The text reader would take an unquoted 404 for the
    // string body without complaint; the tree reader would see an integer and fail. For headers,
    // whose values may have any type, a lost quote shows in the comparison with the original.
    InterfaceResponse from_text, from_tree;
    ASSERT_EQ(testing::from_yaml_text<InterfaceResponse>(text, &from_text), "ok") << text;
    ASSERT_EQ(testing::from_yaml_tree<InterfaceResponse>(text, &from_tree), "ok") << text;
    EXPECT_TRUE(from_text == r) << text;
    EXPECT_TRUE(from_tree == r) << text;
  }
  // Reading back would succeed with an escaped one-line string as well, so the block style has to
  // be checked in the text itself.
  EXPECT_NE(yaml_of(multiline).find("custom_body: |"), std::string::npos) << yaml_of(multiline);

  // The log list alone, as the response writer places it.
  YamlTextSerializer s;
  // The function writes a key together with its value and therefore needs an open mapping around
  // it. Called on its own with no list it writes `logs: null`, while a response without logs has
  // no such key at all.
  ASSERT_TRUE(s.begin_map());
  ASSERT_TRUE(serialize_interface_logs_to_yaml(s, std::nullopt));
  ASSERT_TRUE(s.end_map());
  EXPECT_EQ(s.finish().value_or("error"), "logs: null\n");
}

// The JSON form has two kinds of optional keys: ten that are written as null when absent and
// others that are left out. Readers accept both, so just a check of the exact text can notice when
// a key changes from one kind to the other.
TEST(InterfaceJsonWriter, PresenceOfEachKey) {
  auto json_of = [](const Interface& i) {
    std::string out;
    EXPECT_TRUE(serialize_interface_to_json(i, out));
    return out;
  };
  // These ten stand next to each other whenever none of them is set. The keys that belong among
  // them, such as `public` before `schedule`, leave no trace when they are absent.
  const std::string ten_nulls =
      R"("summary":null,"description":null,"log":null,"tags":null,"templates":null,"mqtt":null,)"
      R"("ws":null,"respond":null,"stream":null,"schedule":null)";

  Interface minimal;
  ASSERT_EQ(
      testing::from_yaml_text<Interface>("{route: /orders, method: GET, actions: []}", &minimal),
      "ok");
  // Compares the whole text, which fixes the set of keys, their order, and the absence of run-time
  // state from the output.
  EXPECT_EQ(json_of(minimal),
            "{" + ten_nulls + R"(,"method":"GET","route":"/orders","actions":[]})");

  // The buffer keeps what it held.
  std::string buffer = "prefix:";
  // The writer appends to the string it is given. The prefix has eight characters with the brace,
  // and the brace directly after the colon shows that nothing was cleared or inserted.
  ASSERT_TRUE(serialize_interface_to_json(minimal, buffer));
  EXPECT_EQ(buffer.substr(0, 8), "prefix:{");

  struct Case {
    const char* yaml;     // beside an empty action list
    const char* written;  // a piece of the text written for it
  };
  // The commas and braces in the expected pieces also fix positions: `{"capture":` must open the
  // object, and a piece ending in `})` closes it. Some values are written though the input lacked
  // them, such as `to` for a stream, `enabled` for `mcp` and the retry settings of a schedule. A
  // capture window given as a list comes out as an object, with its absent limits left out.
  const Case cases[] = {
      {"capture: errors", R"({"capture":"errors",)"},
      {"capture: {mode: all}", R"({"capture":{"mode":"all"},)"},
      {"capture: [all, 30, ~]", R"({"capture":{"mode":"all","for_minutes":30},)"},
      {"defaults: {}", R"({"defaults":{},)"},
      {"defaults: {expect_status: [404, 2xx]}", R"({"defaults":{"expect_status":[404,"2xx"]},)"},
      {"log: {}", R"("log":{"level":null,"body":null,"params":null,"headers":null},)"},
      {"tags: []", R"("tags":[],)"},
      {"templates: {}", R"("templates":{},)"},
      {"stream: {from: AskModel}", R"("stream":{"from":"AskModel","to":"channel"},)"},
      {"schedule: {cron: '0 9 * * *', enabled: true, max_attempts: ~}",
       R"("schedule":{"cron":"0 9 * * *","enabled":true,"max_attempts":null,)"
       R"("retry_backoff_seconds":60,)"
       R"("retry_backoff_multiplier":2.0,"max_backoff_seconds":3600,"timezone":null})"},
      {"public: false", R"("public":false,)"},
      {"silence: false", R"("silence":false,)"},
      {"show_error_detail: false", R"("show_error_detail":false,)"},
      {"disable_fastpath: true", R"("disable_fastpath":true})"},
      {"output: cli", R"("output":"cli")"},
      {"params: {id: {}}", R"("params":{"id":{}})"},
      {"params: {id: {default_value: '1'}}", R"("params":{"id":{"default_value":"1"}})"},
      {"response: {}", R"("response":{})"},
      {"response: {logs: [{on: any}]}", R"("response":{"logs":[{"on":"any","database":null}]})"},
      {"accepts: {}", R"("accepts":{})"},
      {"produces: {example: {z: 1, a: ~}}", R"("produces":{"example":{"z":1,"a":null}})"},
      {"mcp: {}", R"("mcp":{"enabled":false})"},
      {"mcp: {enabled: true, server: docs}", R"("mcp":{"enabled":true,"server":"docs"})"},
      {"network: {}", R"("network":{})"},
      {"network: {rate_limit: {requests: 5}, on_deny: {}}",
       R"("network":{"rate_limit":{"requests":5},"on_deny":{}})"},
      {"assert: {}", R"("assert":{"http_code_on_success":null})"},
      {"assert: {error_message: no, tests: []}",
       R"("assert":{"error_message":"no","http_code_on_success":null,"tests":[]})"},
      {"request_example: {b: 1, a: [true]}", R"("request_example":{"b":1,"a":[true]})"},
      {"summary: \"say \\\"hi\\\"\\\\\\n\\t\\u0001\"", R"("summary":"say \"hi\"\\\n\t\u0001")"},
  };
  // Each case goes from YAML to a record, to JSON and back through both JSON readers. The first
  // step uses the text form, and the action list is added here because an interface cannot be read
  // without one.
  for (const auto& c : cases) {
    Interface i;
    const std::string yaml = std::string("actions: []\n") + c.yaml + "\n";
    ASSERT_EQ(testing::from_yaml_text<Interface>(yaml, &i), "ok") << yaml;
    const std::string json = json_of(i);
    EXPECT_NE(json.find(c.written), std::string::npos) << c.yaml << "\n" << json;
    // Read back, it is the same interface, and written again the same text.
    Interface back;
    ASSERT_EQ(testing::from_json_text<Interface>(json, &back), "ok") << json;
    EXPECT_TRUE(back == i) << json;
    // Writing the record a second time must repeat the text exactly, so defaults that were filled
    // in on the first pass do not add or change keys on the next.
    EXPECT_EQ(json_of(back), json);
    Interface from_value;
    ASSERT_EQ(testing::from_parsed_json<Interface>(json, &from_value), "ok") << json;
    EXPECT_TRUE(from_value == i) << json;
  }

  // A multiplier that JSON cannot hold is written as null and reads back as absent.
  Interface nan = minimal;
  // NaN is not equal even to itself, so this interface cannot take part in the comparison used in
  // the loop; the written piece is checked instead.
  nan.schedule = Schedule{"* * * * *", true};
  nan.schedule->retry_backoff_multiplier = std::numeric_limits<double>::quiet_NaN();
  EXPECT_NE(json_of(nan).find(R"("retry_backoff_multiplier":null)"), std::string::npos);

  // The request handlers look for the raw body anywhere in the text.
  Interface notes = minimal;
  // The marker sits in a field that is otherwise left out of the JSON. Finding it shows that notes
  // are written when set, with the marker's characters unescaped, and that a mere mention in a
  // note is enough for such a search to succeed.
  notes.notes = "uses a|raw_body| in a note";
  EXPECT_NE(json_of(notes).find("raw_body"), std::string::npos);
}

// This record is read from a parsed value alone, hence a single expected outcome for each case
// instead of four.
TEST(IpInfoRecord, ReaderAndWrittenForm) {
  struct IpCase {
    const char* json;
    const char* expected;
  };
  // Unknown keys are ignored here, even `Client` beside `client`, but `Client` cannot stand in for
  // the required key. Numbers fail in two ways: -1 and 4294967296 are integers outside 32 unsigned
  // bits and give "invalid value", while 1.5 and "13335" are of the wrong type. In array form the
  // fourth element must be there, possibly null, and the last two may be left off.
  const IpCase cases[] = {
      {"null", "ok"},
      {R"({"client": "1.2.3.4", "socket": "10.0.0.1", "forwarded_chain": []})", "ok"},
      {R"({"client": "a", "socket": "b", "forwarded_chain": [], "Client": 1, "extra": {"x": []}})",
       "ok"},
      {"{}", "missing field `client`"},
      {R"({"client": "a", "forwarded_chain": []})", "missing field `socket`"},
      {R"({"Client": "a", "Socket": "b", "Forwarded_chain": []})", "missing field `client`"},
      {R"({"client": "a", "socket": "b", "forwarded_chain": null})",
       "invalid type: null, expected a sequence"},
      {R"({"client": null, "socket": "b", "forwarded_chain": []})",
       "invalid type: null, expected a string"},
      {R"({"client": "a", "socket": "b", "forwarded_chain": [1]})",
       "invalid type: integer `1`, expected a string"},
      {R"({"client": "a", "socket": "b", "forwarded_chain": [], "country": 1})",
       "invalid type: integer `1`, expected a string"},
      {R"({"client": "a", "socket": "b", "forwarded_chain": [], "asn": 0})", "ok"},
      {R"({"client": "a", "socket": "b", "forwarded_chain": [], "asn": 4294967295})", "ok"},
      {R"({"client": "a", "socket": "b", "forwarded_chain": [], "asn": 4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"client": "a", "socket": "b", "forwarded_chain": [], "asn": -1})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"client": "a", "socket": "b", "forwarded_chain": [], "asn": 1.5})",
       "invalid type: floating point `1.5`, expected u32"},
      {R"({"client": "a", "socket": "b", "forwarded_chain": [], "asn": "13335"})",
       "invalid type: string \"13335\", expected u32"},
      {R"(["a", "b", []])", "invalid length 3, expected struct IpInfo with 6 elements"},
      {R"(["a", "b", [], null])", "ok"},
      {R"(["a", "b", [], null, "US"])", "ok"},
      {R"(["a", "b", [], null, null, null, null])",
       "invalid length 7, expected fewer elements in array"},
      {R"("1.2.3.4")", "invalid type: string \"1.2.3.4\", expected struct IpInfo"},
  };
  for (const auto& c : cases) {
    // The result has two layers: the outer one carries success or an error message, the inner one
    // says whether there is a record. This loop looks at the outer layer alone, so null counts as
    // "ok".
    auto r = read_ip_info(boost::json::parse(c.json));
    EXPECT_EQ(r ? std::string("ok") : r.error(), c.expected) << c.json;
  }
  // One dereference gets past the success layer, and the optional beneath it must be empty: null
  // means no record, not a failure.
  EXPECT_FALSE(*read_ip_info(nullptr));

  // Of the three optional fields just `real_ip` is written when absent, as null; `country` and
  // `asn` are dropped. The empty string in the chain is kept as an entry.
  IpInfo bare{"1.2.3.4", "10.0.0.1", {"1.2.3.4", ""}, std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(
      boost::json::serialize(write_ip_info(bare)),
      R"({"client":"1.2.3.4","socket":"10.0.0.1","forwarded_chain":["1.2.3.4",""],)"
      R"("real_ip":null})");
  // An empty `real_ip` is a value and must be written as "", distinct from the null above. The
  // country is passed on in lower case as given.
  IpInfo full{"c", "s", {}, "", "us", 13335};
  EXPECT_EQ(
      boost::json::serialize(write_ip_info(full)),
      R"({"client":"c","socket":"s","forwarded_chain":[],"real_ip":"",)"
      R"("country":"us","asn":13335})");
  // Both written forms must read back equal, the one with keys left out and the one where all are
  // present. The assertion tests both layers before the double dereference.
  for (const IpInfo& info : {bare, full}) {
    auto back = read_ip_info(write_ip_info(info));
    ASSERT_TRUE(back && *back);
    EXPECT_TRUE(**back == info);
  }
}

// The list as a whole may be null or empty, and an entry may be `{}`, because no field of a file
// is required. A single file outside a list is not accepted.
TEST(BatchFileReader, FilesList) {
  struct FileCase {
    const char* json;
    const char* expected;
  };
  // Keys the record does not know pass, but a known key still has its type checked, so `content:
  // 5` fails. An entry in array form needs exactly four elements, whatever is null among them.
  const FileCase cases[] = {
      {"null", "ok"},
      {"[]", "ok"},
      {R"([{}, {"filename": "a.yml", "path": "x", "yaml": "name: a"}])", "ok"},
      {R"([[null, null, null, null]])", "ok"},
      {R"({"filename": "a"})", "invalid type: map, expected a sequence"},
      {R"(["a.yml"])", "invalid type: string \"a.yml\", expected struct BatchFile"},
      {R"([{"content": 5}])", "invalid type: integer `5`, expected a string"},
      {R"([{"b64": "true"}])", "invalid type: string \"true\", expected a boolean"},
      {R"([[null, null, null]])", "invalid length 3, expected struct BatchFile with 4 elements"},
      {R"([[null, null, null, null, null]])", "invalid length 5, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(testing::from_parsed_json<std::optional<std::vector<BatchFile>>>(c.json), c.expected)
        << c.json;
  }
  // Repeated keys can be caught from text alone, so this case stands outside the table, whose
  // inputs are parsed first.
  EXPECT_EQ(
      testing::from_json_text<std::vector<BatchFile>>(R"([{"filename": "a", "filename": "b"}])"),
      "duplicate field `filename`");
  std::optional<std::vector<BatchFile>> files;
  // `extra` is dropped without an error. `b64: false` must be stored as a present false, which the
  // comparison below tells apart from an absent flag.
  ASSERT_EQ(
      testing::from_parsed_json(R"([{"filename": "a.yml", "extra": [1], "b64": false}])", &files),
      "ok");
  ASSERT_TRUE(files && files->size() == 1);
  EXPECT_EQ((*files)[0], (BatchFile{"a.yml", std::nullopt, std::nullopt, false}));
  // The same variable still holds the file read above, so this also proves that null removes an
  // earlier list.
  ASSERT_EQ(testing::from_parsed_json("null", &files), "ok");
  EXPECT_FALSE(files);
}

}  // namespace
}  // namespace corvane::config
