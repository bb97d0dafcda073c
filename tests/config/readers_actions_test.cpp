// The action reader: its 64 keys and three second spellings, duplicate and unknown keys, the
// sequence form, the multi-shape values an action holds, the rules of nested action lists, the
// written form of its log lists, and a whole configuration read alike from every source.

#include <gtest/gtest.h>

#include "config/types/integration_config.hpp"
#include "config/writing/text.hpp"
#include "readers_actions_sources.hpp"

namespace corvane::config {
namespace {

using action_tests::everywhere;
using action_tests::from_events;
using action_tests::from_text;
using action_tests::from_tree;
using action_tests::from_value;
using action_tests::read_everywhere;

// The tests compare this text whole, so a key added, renamed or moved in the reader must change
// here as well. Both spellings of a field are listed, which makes 64 names for 61 fields. Without
// `lookup_timeout`, `input_json` and `run_when_finished` the order is also that of the sequence
// form: `actions` is name 19 here but position 18 there, because one second spelling stands before
// it.
constexpr std::string_view kActionKeys =
    "`replayable`, `timeout`, `input`, `input_fallbacks`, `conditional_input`, `pre_log`, "
    "`post_log`, `error_log`, `success_log`, `retry_log`, `retry`, `lookup`, `item_timeout`, "
    "`lookup_timeout`, `lookup_concurrency`, `lookup_partition`, `lookup_inherit_jq`, "
    "`lookup_inherit`, `actions`, `input_json`, `json_output`, `command`, `output_stdout`, `http`, "
    "`database`, `google`, `aws`, `state`, `sftp`, `only_new`, `discover`, `delay`, "
    "`wait_for_callback`, `email`, `emit_metric`, `ws_publish`, `mqtt_publish`, `agent`, `code`, "
    "`action`, `depends_on`, `run_when_finished`, `run_when_succeeded`, `run_when_failed`, "
    "`run_on_assertion`, `params`, `post_transforms`, `name`, `description`, `query`, `multi`, "
    "`url`, `conn_string`, `output`, `assert`, `document_operation`, `hide_action`, "
    "`hide_data_on_success`, `hide_data_on_error`, `hide_data_on_empty`, `hide_errors`, "
    "`hide_metrics`, `response_on_success`, `response_on_error`";

// Takes the key exactly as the document writes it, since the message repeats it unchanged. The
// list behind it is the same for an outer and a nested action.
std::string unknown_action_key(std::string_view key) {
  return "unknown field `" + std::string(key) + "`, expected one of " + std::string(kActionKeys);
}

// A document read from all four sources; `expected` holds for every one of them.
struct Everywhere {
  // Both texts must describe the same action: the YAML one goes to the YAML text and YAML tree
  // readers, the JSON one to the JSON value and JSON text readers.
  const char* yaml;
  const char* json;
  std::string expected;
};

// Compares messages without path and position, since these differ by source. A failure prints both
// documents but not the source; the four strings come in the order YAML text, YAML tree, JSON
// value, JSON text.
void expect_everywhere(const Everywhere& c) {
  for (const auto& got : everywhere<Action>(c.yaml, c.json)) {
    EXPECT_EQ(got, c.expected) << "YAML: " << c.yaml << "\nJSON: " << c.json;
  }
}

TEST(ActionKeys, UnknownKeysListAllSixtyFourNamesInEverySource) {
  // Names must match exactly: `Name` fails on its capital and `timeouts` on one letter too many. A
  // valid `name` before `body` doesn't shorten the list, which names the keys already given too.
  const Everywhere cases[] = {
      {"Name: x\n", R"({"Name": "x"})", unknown_action_key("Name")},
      {"timeouts: 10\n", R"({"timeouts": 10})", unknown_action_key("timeouts")},
      // Keys of the records an action holds are unknown one level up.
      {"http_code: 200\n", R"({"http_code": 200})", unknown_action_key("http_code")},
      {"name: a\nbody: x\n", R"({"name": "a", "body": "x"})", unknown_action_key("body")},
      // A nested action is read with the same key table.
      {"lookup: l\nactions:\n  - name: inner\n    lookup_timeouts: 1\n",
       R"({"lookup": "l", "actions": [{"name": "inner", "lookup_timeouts": 1}]})",
       unknown_action_key("lookup_timeouts")},
  };
  for (const auto& c : cases) expect_everywhere(c);
}

TEST(ActionKeys, SecondSpellingsFillTheirField) {
  // read_everywhere has already required that the four sources agree on this document, so one
  // comparison with the first spellings is enough to cover them all.
  const auto second = read_everywhere<Action>(
      "run_when_finished: [A]\nlookup_timeout: 30s\ninput_json: {id: .id}\n",
      R"({"run_when_finished": ["A"], "lookup_timeout": "30s", "input_json": {"id": ".id"}})");
  const auto first = read_everywhere<Action>(
      "depends_on: [A]\nitem_timeout: 30s\njson_output: {id: .id}\n",
      R"({"depends_on": ["A"], "item_timeout": "30s", "json_output": {"id": ".id"}})");
  // Equality alone would also hold if both reads had dropped the values, so the fields themselves
  // are looked at next. The timeout stays the text "30s"; reading turns it into no number or
  // duration.
  EXPECT_TRUE(second == first);
  EXPECT_EQ(std::get<std::vector<std::string>>(*first.depends_on), std::vector<std::string>{"A"});
  EXPECT_EQ(*first.item_timeout, "30s");
  EXPECT_EQ(first.json_output->at("id"), ".id");
}

TEST(ActionKeys, FieldsGivenTwice) {
  // Both spellings of one field always reach the reader, which names the first spelling.
  const Everywhere both_spellings[] = {
      {"depends_on: [A]\nrun_when_finished: [B]\n",
       R"({"depends_on": ["A"], "run_when_finished": ["B"]})", "duplicate field `depends_on`"},
      {"run_when_finished: [A]\ndepends_on: [B]\n",
       R"({"run_when_finished": ["A"], "depends_on": ["B"]})", "duplicate field `depends_on`"},
      {"item_timeout: 1\nlookup_timeout: 2\n", R"({"item_timeout": 1, "lookup_timeout": 2})",
       "duplicate field `item_timeout`"},
      {"input_json: 1\njson_output: 2\n", R"({"input_json": 1, "json_output": 2})",
       "duplicate field `json_output`"},
      // A first value of null counts as given.
      {"depends_on: ~\nrun_when_finished: [B]\n",
       R"({"depends_on": null, "run_when_finished": ["B"]})", "duplicate field `depends_on`"},
  };
  // The order of the two spellings doesn't matter: with `run_when_finished` first, the message
  // still says `depends_on`. Reporting the key as written would fail the second case.
  for (const auto& c : both_spellings) expect_everywhere(c);

  // The same key twice: the YAML layer refuses the mapping, JSON text reaches the reader, a JSON
  // value has kept only the later entry.
  const char* yaml = "name: a\nname: b\n";
  // The first value is null so that it leaves no name behind. The text reader must still call the
  // second `name` a duplicate, which shows that it goes by the key having been seen and not by the
  // field being filled.
  const char* json = R"({"name": null, "name": "b"})";
  EXPECT_EQ(from_events<Action>(yaml), R"(duplicate entry with key "name")");
  EXPECT_EQ(from_tree<Action>(yaml), R"(duplicate entry with key "name")");
  EXPECT_EQ(from_text<Action>(json), "duplicate field `name`");
  Action later;
  // The second argument receives the value read, so the test can tell which of the two entries
  // survived in the JSON value: "b", the later one.
  EXPECT_EQ(from_value<Action>(json, &later), "ok");
  EXPECT_EQ(later.name, "b");
}

// A positional action of `n` values, null everywhere but at the nested action list (position 18),
// which takes no null.
std::string positional(std::size_t n) {
  std::string out = "[";
  // Separates the values by exactly ", ", which the `at` helper further down counts on.
  // positional(3) gives [null, null, null], and up to 17 values no nested list is written.
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += ", ";
    // The index starts at 0, so 17 is position 18, the place of `actions`.
    out += i == 17 ? "[]" : "null";
  }
  return out + "]";
}

// Only the JSON sources are asked for the full form, because the YAML readers refuse a sequence
// for an action, as the end of this test shows.
TEST(ActionShapes, SequenceFormFromJson) {
  struct Case {
    std::string json;
    const char* value;
    const char* text;
  };
  const char* short_1 = "invalid length 1, expected struct Action with 61 elements";
  // The length reported is the number of positions passed before a value was missed, not the
  // number of elements. For [] position 1 may be missing, so position 2 fails and the message says
  // 1. With 17 values position 18 may be missing, so position 19 fails and the message says 18.
  // With 5 values position 6 fails at once, which gives 5. A surplus value is worded by source:
  // the JSON value reader names the full length of 62, the text reader reports what follows the
  // 61st value.
  const Case cases[] = {
      // `replayable` (position 1) and `actions` (position 18) may be missing; reading then fails
      // at the next position.
      {"[]", short_1, short_1},
      {positional(5), "invalid length 5, expected struct Action with 61 elements",
       "invalid length 5, expected struct Action with 61 elements"},
      {positional(17), "invalid length 18, expected struct Action with 61 elements",
       "invalid length 18, expected struct Action with 61 elements"},
      {positional(61), "ok", "ok"},
      {positional(62), "invalid length 62, expected fewer elements in array",
       "trailing characters"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(from_value<Action>(c.json), c.value) << c.json;
    EXPECT_EQ(from_text<Action>(c.json), c.text) << c.json;
  }
  // A null at position 18 is refused as under the key.
  std::string null_actions = positional(61);
  // The nested list holds the only "[]" in the text, so the first match is position 18.
  null_actions.replace(null_actions.find("[]"), 2, "null");
  EXPECT_EQ(from_value<Action>(null_actions), "invalid type: null, expected a sequence");
  EXPECT_EQ(from_text<Action>(null_actions), "invalid type: null, expected a sequence");

  // The positions follow the key table: 45 is `name`, 61 `response_on_error`.
  std::string named = positional(61);
  Action read;
  // Done apart from the helper below, which replaces four characters and would cut into the text
  // behind a two-character "[]". The inserted object holds no ", ", so counting separators still
  // works for the positions after it.
  named.replace(named.find("[]"), 2, "[{\"name\": \"inner\"}]");
  auto at = [](std::string& s, int position, std::string_view value) {
    // Starts behind the bracket and steps over one separator for each position passed. For
    // position 3 in [null, null, null] it goes from 1 to 7 to 13, where the third value begins.
    std::size_t pos = 1;
    for (int i = 1; i < position; ++i) pos = s.find(", ", pos) + 2;
    s.replace(pos, 4, value);  // each moved-over position here holds "null"
  };
  // The calls may come in any order although they change the length of the text, because each one
  // counts again from the start. That holds as long as no inserted value contains ", ".
  at(named, 45, R"("outer")");
  at(named, 12, R"("users")");
  at(named, 61, R"({"http_code": 500})");
  EXPECT_EQ(from_value<Action>(named, &read), "ok") << named;
  EXPECT_EQ(read.name, "outer");
  EXPECT_EQ(read.lookup, "users");
  // Stops the test here if the list is unset, since the next line looks into it.
  ASSERT_TRUE(read.actions.has_value());
  EXPECT_EQ((*read.actions)[0].name, "inner");
  EXPECT_EQ(read.response_on_error->http_code, 500);

  // YAML gives an action as a mapping only.
  EXPECT_EQ(from_events<Action>("- 1\n"), "invalid type: sequence, expected struct Action");
  EXPECT_EQ(from_tree<Action>("- 1\n"), "invalid type: sequence, expected struct Action");
  EXPECT_EQ(from_value<Action>("null"), "invalid type: null, expected struct Action");
  // A null element of a JSON list is refused, whereas an empty item of a YAML list reads as an
  // action without keys; the next test relies on that difference.
  EXPECT_EQ(from_value<std::vector<Action>>("[null]"),
            "invalid type: null, expected struct Action");
}

TEST(ActionShapes, EmptyAndNullValues) {
  // An empty list item is an action without keys; its fields and both flags stay unset.
  const auto list = read_everywhere<std::vector<Action>>("-\n- {}\n", "[{}, {}]");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_TRUE(list[0] == Action{});
  // This member is no key of the table, so a document can't give it, and it must still be unset
  // after reading. Unset is a state of its own for these members, apart from false and from an
  // empty list.
  EXPECT_FALSE(list[0].needs_interpolation.has_value());
  EXPECT_FALSE(list[0].actions.has_value());
  EXPECT_FALSE(list[0].replayable.has_value());

  // A null or empty record value is no record: its reader is not called.
  const auto none = read_everywhere<Action>(
      "http:\nretry: ~\nresponse_on_success:\nresponse_on_error: null\npre_log:\ncode: ~\n"
      "state:\ndepends_on:\nconditional_input: ~\ntimeout: ~\n",
      R"({"http": null, "retry": null, "response_on_success": null, "response_on_error": null,
          "pre_log": null, "code": null, "state": null, "depends_on": null,
          "conditional_input": null, "timeout": null})");
  // Comparing with a default action covers all the keys above at once. Had `http:` or `retry: ~`
  // produced an empty record, the field would hold a value and the two would differ.
  EXPECT_TRUE(none == Action{});

  // An empty mapping is a record, and empty lists are lists.
  const auto empty = read_everywhere<Action>(
      "response_on_error: {}\ninput_fallbacks: []\nparams: []\npre_log: []\nlookup: l\nactions:\n",
      R"({"response_on_error": {}, "input_fallbacks": [], "params": [], "pre_log": [],
          "lookup": "l", "actions": []})");
  // `{}` gives a record that is present with nothing in it, unlike the null above, which gives no
  // record. Both halves of the condition are needed to tell the two apart.
  EXPECT_TRUE(empty.response_on_error.has_value() && !empty.response_on_error->http_code);
  EXPECT_TRUE(empty.input_fallbacks.has_value() && empty.input_fallbacks->empty());
  EXPECT_TRUE(empty.params.has_value() && empty.params->empty());
  EXPECT_TRUE(empty.pre_log.has_value() && empty.pre_log->empty());
  // In YAML the key stood there without a value and still gave an empty list. The JSON document
  // has to write [], because a null is refused for `actions`, unlike for the other keys tried
  // above.
  EXPECT_TRUE(empty.actions.has_value() && empty.actions->empty());

  // A value of another shape is refused by the record's or the field's reader.
  EXPECT_EQ(from_events<Action>("retry: [1]\n"), "invalid type: sequence, expected struct Retry");
  EXPECT_EQ(from_tree<Action>("retry: [1]\n"), "invalid type: sequence, expected struct Retry");
  // The message repeats a scalar's value, here `3`, but gives only the kind of a sequence or
  // mapping.
  EXPECT_EQ(from_value<Action>(R"({"retry": 3})"),
            "invalid type: integer `3`, expected struct Retry");
  EXPECT_EQ(from_tree<Action>("response_on_success: [1]\n"),
            "invalid type: sequence, expected struct ActionResponse");
  EXPECT_EQ(from_events<Action>("http: [x]\n"),
            "invalid type: sequence, expected struct HttpRequest");
  // 1.5 is refused for its kind, hence "invalid type". The -1 further down is an integer that lies
  // outside the range of u64, hence "invalid value".
  expect_everywhere({"lookup_concurrency: 1.5\n", R"({"lookup_concurrency": 1.5})",
                     "invalid type: floating point `1.5`, expected u64"});
  expect_everywhere({"replayable: [true]\n", R"({"replayable": [true]})",
                     "invalid type: sequence, expected a boolean"});
  // A negative number for an unsigned key is a value out of range, from YAML text as from JSON.
  EXPECT_EQ(from_events<Action>("lookup_concurrency: -1\n"),
            "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(from_value<Action>(R"({"lookup_concurrency": -1})"),
            "invalid value: integer `-1`, expected u64");
  // Zero lies in the range of u64, and the reader sets no lower bound of its own for this key.
  EXPECT_EQ(from_value<Action>(R"({"lookup_concurrency": 0})"), "ok");
}

TEST(ActionShapes, NestingBudgetOf128Levels) {
  // The action's mapping is one level; 127 or 128 lists inside it fit, 129 levels do not.
  auto nested = [](int depth, std::string_view open, std::string_view close) {
    // Builds lists inside each other with nothing in the innermost: nested(2, "[", "]") gives
    // [[]].
    std::string s;
    for (int i = 0; i < depth; ++i) s += open;
    for (int i = 0; i < depth; ++i) s += close;
    return s;
  };
  // One level for the mapping and 127 for the lists make 128, which is accepted; the next document
  // has 129 levels and is refused.
  EXPECT_EQ(from_events<Action>("timeout: " + nested(127, "[", "]") + "\n"), "ok");
  EXPECT_EQ(from_events<Action>("timeout: " + nested(128, "[", "]") + "\n"),
            "recursion limit exceeded");
  // The JSON text cursor's budget of 128 admits 127 containers inside each other.
  EXPECT_EQ(from_text<Action>(R"({"timeout": )" + nested(126, "[", "]") + "}"), "ok");
  EXPECT_EQ(from_text<Action>(R"({"timeout": )" + nested(127, "[", "]") + "}"),
            "recursion limit exceeded");
}

// Every multi-shape value an action holds, with the form chosen or the one message of the type.
TEST(ActionChoices, EveryUntaggedChoiceFromEverySource) {
  // When no form fits, the message names the type of the choice and nothing else; why each form
  // was refused is lost. `code: 42` and a CodeConfig with the unknown key `lang` thus give the
  // same text. An empty string is a text and passes.
  const std::string code = "data did not match any variant of untagged enum CodeAction";
  // [2, [A, B], 409] is no list of names, as 2 is no text, but it fits RunOnConfig in its sequence
  // form. Without the 409 it fits neither, since a sequence needs all three values. 4294967296 is
  // one above the largest 32-bit unsigned number and 70000 is above the 16-bit limit of 65535, so
  // the record form fails on both. 1.0 and '2' aren't converted to integers either.
  const std::string condition = "data did not match any variant of untagged enum RunCondition";
  // One form has to fit the whole list: a text beside a record is refused although each would do
  // in a list of its own kind. An inner list such as ['a|body|', []] is the record in its sequence
  // form, input first and tests second.
  const std::string input = "data did not match any variant of untagged enum ConditionalInput";
  // The outermost choice gives the message. In [2xx, true] it is the matcher `true` that fails,
  // yet the error names StatusExpectation, because the list is only one form being tried. Reading
  // doesn't check what a text says, so 6xx is accepted.
  const std::string expectation =
      "data did not match any variant of untagged enum StatusExpectation";
  // Appears only under `retry`, where `on` and `except` are plain lists of matchers with no choice
  // around them, so the matcher's own message gets through. For the same reason `on: 5xx` is
  // refused as a string in place of a sequence: a single matcher isn't taken for a list of one.
  const std::string matcher = "data did not match any variant of untagged enum StatusMatcher";
  // A single header name is refused, as only a list may hold names, and a 5 among the names spoils
  // the whole list.
  const std::string proxy = "data did not match any variant of untagged enum ProxyHeaders";
  // In the sequence form the length decides: five values are a file entry, three a text entry, and
  // four fit neither. In the mapping form a file entry needs a `file_name` that isn't null and a
  // text entry needs both `key` and `value`. An entry with `file_name` and `value` fails both,
  // since each form refuses the other's keys.
  const std::string multipart = "data did not match any variant of untagged enum MultipartData";
  const Everywhere cases[] = {
      // CodeAction: a text, else a CodeConfig record.
      {"code: return 1\n", R"({"code": "return 1"})", "ok"},
      {"code: ''\n", R"({"code": ""})", "ok"},
      {"code: {source: x, timeout_ms: 10}\n", R"({"code": {"source": "x", "timeout_ms": 10}})",
       "ok"},
      {"code: 42\n", R"({"code": 42})", code},
      {"code: true\n", R"({"code": true})", code},
      {"code: [x]\n", R"({"code": ["x"]})", code},
      {"code: {source: x, lang: js}\n", R"({"code": {"source": "x", "lang": "js"}})", code},
      // RunCondition: a list of names, else a RunOnConfig record; the three keys share the type.
      {"depends_on: []\n", R"({"depends_on": []})", "ok"},
      {"depends_on: {actions: [A, B]}\n", R"({"depends_on": {"actions": ["A", "B"]}})", "ok"},
      {"depends_on: {at_least: 5, actions: [A]}\n",
       R"({"depends_on": {"at_least": 5, "actions": ["A"]}})", "ok"},
      {"run_when_succeeded: {at_least: 0, actions: [], http_code_on_error: 0}\n",
       R"({"run_when_succeeded": {"at_least": 0, "actions": [], "http_code_on_error": 0}})", "ok"},
      {"run_when_failed: [2, [A, B], 409]\n", R"({"run_when_failed": [2, ["A", "B"], 409]})", "ok"},
      {"run_when_failed: [2, [A, B]]\n", R"({"run_when_failed": [2, ["A", "B"]]})", condition},
      {"depends_on: A\n", R"({"depends_on": "A"})", condition},
      {"depends_on: [A, 7]\n", R"({"depends_on": ["A", 7]})", condition},
      {"depends_on: {at_least: 1}\n", R"({"depends_on": {"at_least": 1}})", condition},
      {"depends_on: {at_least: -1, actions: [A]}\n",
       R"({"depends_on": {"at_least": -1, "actions": ["A"]}})", condition},
      {"depends_on: {at_least: 4294967296, actions: [A]}\n",
       R"({"depends_on": {"at_least": 4294967296, "actions": ["A"]}})", condition},
      {"depends_on: {at_least: 1.0, actions: [A]}\n",
       R"({"depends_on": {"at_least": 1.0, "actions": ["A"]}})", condition},
      {"depends_on: {at_least: '2', actions: [A]}\n",
       R"({"depends_on": {"at_least": "2", "actions": ["A"]}})", condition},
      {"run_when_succeeded: {actions: [A], http_code_on_error: 70000}\n",
       R"({"run_when_succeeded": {"actions": ["A"], "http_code_on_error": 70000}})", condition},
      // ConditionalInput: a list of texts, else a list of records with tests.
      {"conditional_input: []\n", R"({"conditional_input": []})", "ok"},
      {"conditional_input: ['a|body::premium|', 'a|body|']\n",
       R"({"conditional_input": ["a|body::premium|", "a|body|"]})", "ok"},
      {"conditional_input: [{input: 'a|body|', tests: []}]\n",
       R"({"conditional_input": [{"input": "a|body|", "tests": []}]})", "ok"},
      {"conditional_input: [['a|body|', []]]\n", R"({"conditional_input": [["a|body|", []]]})",
       "ok"},
      {"conditional_input: 'a|body::premium|'\n", R"({"conditional_input": "a|body::premium|"})",
       input},
      {"conditional_input: ['a|x|', {input: 'a|body|', tests: []}]\n",
       R"({"conditional_input": ["a|x|", {"input": "a|body|", "tests": []}]})", input},
      {"conditional_input: [{input: 'a|body|'}]\n",
       R"({"conditional_input": [{"input": "a|body|"}]})", input},
      {"conditional_input: [{input: 'a|body|', tests: {}}]\n",
       R"({"conditional_input": [{"input": "a|body|", "tests": {}}]})", input},
      {"conditional_input: [{input: 'a|body|', tests: [], when: x}]\n",
       R"({"conditional_input": [{"input": "a|body|", "tests": [], "when": "x"}]})", input},
      // StatusExpectation: one matcher, else a list of matchers; a matcher is a code, else a text.
      {"http: {url: x, expect_status: 404}\n", R"({"http": {"url": "x", "expect_status": 404}})",
       "ok"},
      {"http: {url: x, expect_status: [2xx, 404]}\n",
       R"({"http": {"url": "x", "expect_status": ["2xx", 404]}})", "ok"},
      {"http: {url: x, expect_status: 6xx}\n", R"({"http": {"url": "x", "expect_status": "6xx"}})",
       "ok"},
      {"http: {url: x, expect_status: 70000}\n",
       R"({"http": {"url": "x", "expect_status": 70000}})", expectation},
      {"http: {url: x, expect_status: -1}\n", R"({"http": {"url": "x", "expect_status": -1}})",
       expectation},
      {"http: {url: x, expect_status: 404.5}\n",
       R"({"http": {"url": "x", "expect_status": 404.5}})", expectation},
      {"http: {url: x, expect_status: true}\n", R"({"http": {"url": "x", "expect_status": true}})",
       expectation},
      {"http: {url: x, expect_status: {code: 200}}\n",
       R"({"http": {"url": "x", "expect_status": {"code": 200}}})", expectation},
      {"http: {url: x, expect_status: [2xx, true]}\n",
       R"({"http": {"url": "x", "expect_status": ["2xx", true]}})", expectation},
      {"retry: {attempts: 2, on: [503, 5xx, timeout, any]}\n",
       R"({"retry": {"attempts": 2, "on": [503, "5xx", "timeout", "any"]}})", "ok"},
      {"retry: {attempts: 2, on: [70000]}\n", R"({"retry": {"attempts": 2, "on": [70000]}})",
       matcher},
      {"retry: {attempts: 2, except: [~]}\n", R"({"retry": {"attempts": 2, "except": [null]}})",
       matcher},
      {"retry: {attempts: 2, on: 5xx}\n", R"({"retry": {"attempts": 2, "on": "5xx"}})",
       "invalid type: string \"5xx\", expected a sequence"},
      // ProxyHeaders: a boolean, else a list of header names.
      {"http: {url: x, proxy_headers: false}\n",
       R"({"http": {"url": "x", "proxy_headers": false}})", "ok"},
      {"http: {url: x, proxy_headers: []}\n", R"({"http": {"url": "x", "proxy_headers": []}})",
       "ok"},
      {"http: {url: x, proxy_headers: authorization}\n",
       R"({"http": {"url": "x", "proxy_headers": "authorization"}})", proxy},
      {"http: {url: x, proxy_headers: 5}\n", R"({"http": {"url": "x", "proxy_headers": 5}})",
       proxy},
      {"http: {url: x, proxy_headers: {a: 1}}\n",
       R"({"http": {"url": "x", "proxy_headers": {"a": 1}}})", proxy},
      {"http: {url: x, proxy_headers: [a, 5]}\n",
       R"({"http": {"url": "x", "proxy_headers": ["a", 5]}})", proxy},
      // MultipartData: a file entry, else a text entry; the keys decide which.
      {"http: {url: x, multipart_files: [{file_name: a.txt}, {key: k, value: v}]}\n",
       R"({"http": {"url": "x",
                   "multipart_files": [{"file_name": "a.txt"}, {"key": "k", "value": "v"}]}})",
       "ok"},
      {"http: {url: x, multipart_files: [[~, a, ~, ~, ~], [k, v, ~]]}\n",
       R"({"http": {"url": "x",
                   "multipart_files": [[null, "a", null, null, null], ["k", "v", null]]}})",
       "ok"},
      {"http: {url: x, multipart_files: [{key: k}]}\n",
       R"({"http": {"url": "x", "multipart_files": [{"key": "k"}]}})", multipart},
      {"http: {url: x, multipart_files: [{file_name: a, value: v}]}\n",
       R"({"http": {"url": "x", "multipart_files": [{"file_name": "a", "value": "v"}]}})",
       multipart},
      {"http: {url: x, multipart_files: [{file_path: /a}]}\n",
       R"({"http": {"url": "x", "multipart_files": [{"file_path": "/a"}]}})", multipart},
      {"http: {url: x, multipart_files: [{file_name: ~}]}\n",
       R"({"http": {"url": "x", "multipart_files": [{"file_name": null}]}})", multipart},
      {"http: {url: x, multipart_files: [{name: a, value: b}]}\n",
       R"({"http": {"url": "x", "multipart_files": [{"name": "a", "value": "b"}]}})", multipart},
      {"http: {url: x, multipart_files: [{}]}\n",
       R"({"http": {"url": "x", "multipart_files": [{}]}})", multipart},
      {"http: {url: x, multipart_files: [[a, b, c, d]]}\n",
       R"({"http": {"url": "x", "multipart_files": [["a", "b", "c", "d"]]}})", multipart},
      {"http: {url: x, multipart_files: [a.txt]}\n",
       R"({"http": {"url": "x", "multipart_files": ["a.txt"]}})", multipart},
      // Inside a choice a YAML scalar keeps its kind: an unquoted number is no text.
      {"http: {url: x, multipart_files: [{key: k, value: 42}]}\n",
       R"({"http": {"url": "x", "multipart_files": [{"key": "k", "value": 42}]}})", multipart},
      {"http: {url: x, multipart_files: [{key: k, value: '42'}, {file_name: a}, {key: j, value: "
       "v}]}\n",
       R"({"http": {"url": "x", "multipart_files": [{"key": "k", "value": "42"}, {"file_name": "a"},
                                                   {"key": "j", "value": "v"}]}})",
       "ok"},
  };
  // A row holds only if the four sources agree, so a scalar that YAML types differently from JSON,
  // such as an unquoted number, would show up here.
  for (const auto& c : cases) expect_everywhere(c);

  // A node with a tag of its own cannot be buffered for a choice.
  EXPECT_EQ(from_events<Action>("code: !js x\n"),
            "untagged and internally tagged enums do not support enum input");
  // The same refusal one level deeper and from the tree: the choice belongs to a field of `http`,
  // not to the action itself.
  EXPECT_EQ(from_tree<Action>("http: {url: x, expect_status: !code 200}\n"),
            "untagged and internally tagged enums do not support enum input");
}

// get_if gives null when the matcher holds the other form, so the text "503" doesn't count as the
// code 503.
bool holds_code(const StatusMatcher& m, std::uint16_t code) {
  const auto* c = std::get_if<std::uint16_t>(&m);
  return c && *c == code;
}

// The counterpart for texts: a matcher that holds a number gives false, whatever its digits are.
bool holds_name(const StatusMatcher& m, std::string_view name) {
  const auto* n = std::get_if<std::string>(&m);
  return n && *n == name;
}

TEST(ActionChoices, TheFormReadIsTheFirstThatFits) {
  const auto a = read_everywhere<Action>(
      "code: {source: return 2}\n"
      "depends_on: [2, [A, B], 409]\n"
      "run_when_failed: ['7']\n"
      "conditional_input: [['a|body|', []]]\n"
      "http:\n  url: x\n  expect_status: '404'\n  proxy_headers: true\n"
      "  multipart_files: [[k, v, ~], [a, b, c, d, e]]\n"
      "retry: {attempts: 1, on: [timeout, 503, '503']}\n",
      R"({"code": {"source": "return 2"},
          "depends_on": [2, ["A", "B"], 409],
          "run_when_failed": ["7"],
          "conditional_input": [["a|body|", []]],
          "http": {"url": "x", "expect_status": "404", "proxy_headers": true,
                   "multipart_files": [["k", "v", null], ["a", "b", "c", "d", "e"]]},
          "retry": {"attempts": 1, "on": ["timeout", 503, "503"]}})");
  // std::get throws when the variant holds another form, so each such access below also checks
  // which form was chosen, before the value is compared.
  EXPECT_EQ(std::get<Box<CodeConfig>>(*a.code)->source, "return 2");
  // [2, [A, B], 409] fails as a list of names at its first element and is then read as the record:
  // at_least 2, the names A and B, code 409.
  const auto& some = std::get<RunOnConfig>(*a.depends_on);
  EXPECT_EQ(some.at_least, 2u);
  EXPECT_EQ(some.http_code_on_error, 409);
  // The quotes make '7' a text, so the list of names, tried first, already fits.
  EXPECT_EQ(std::get<std::vector<std::string>>(*a.run_when_failed), std::vector<std::string>{"7"});
  const auto& complex = std::get<std::vector<ConditionalInputConfig>>(*a.conditional_input);
  // The element was itself a list, so the form for plain texts failed and the record form took its
  // first value as `input`.
  EXPECT_EQ(complex[0].input, "a|body|");
  // A quoted number is a text pattern, an unquoted one a code.
  EXPECT_TRUE(holds_name(std::get<StatusMatcher>(*a.http->expect_status), "404"));
  EXPECT_TRUE(std::get<bool>(*a.http->proxy_headers));
  const auto& files = *a.http->multipart_files;
  // [k, v, ~] is too short for a file entry, which is tried first and takes five values, so the
  // text entry reads it.
  EXPECT_EQ(std::get<MultipartText>(files[0]).key, "k");
  // Five values fit the file entry at once. Checking the first and the last shows that `file_path`
  // opens the sequence form and `part_name` closes it.
  const auto& file = std::get<MultipartFile>(files[1]);
  EXPECT_EQ(file.file_path, "a");
  EXPECT_EQ(file.part_name, "e");
  const auto& on = *a.retry->on;
  // The list keeps its order and the form of each element: 503 and '503' stand side by side as a
  // code and a text.
  EXPECT_TRUE(holds_name(on[0], "timeout"));
  EXPECT_TRUE(holds_code(on[1], 503));
  EXPECT_TRUE(holds_name(on[2], "503"));

  // State operations: a one-entry mapping naming the operation.
  const auto advance =
      read_everywhere<Action>("state: {advance: {key: cursor, value: 5}}\n",
                              R"({"state": {"advance": {"key": "cursor", "value": 5}}})");
  // The index follows the order of the names in the unknown-variant message of the next test: get
  // 0, set 1, advance 2, delete 3, seen 4. Moving an alternative would break this check and the
  // access by number below it.
  EXPECT_EQ(advance.state->index(), 2u);
  EXPECT_EQ(std::get<2>(*advance.state).key, "cursor");
  const auto remove = read_everywhere<Action>("state: {delete: {key: k}}\n",
                                              R"({"state": {"delete": {"key": "k"}}})");
  EXPECT_EQ(remove.state->index(), 3u);
}

TEST(ActionChoices, StateOperationRefusals) {
  const Everywhere cases[] = {
      {"state: {fetch: {key: k}}\n", R"({"state": {"fetch": {"key": "k"}}})",
       "unknown variant `fetch`, expected one of `get`, `set`, `advance`, `delete`, `seen`"},
  };
  for (const auto& c : cases) expect_everywhere(c);
  // A bare word is read as an operation without contents, while an operation here needs the
  // mapping that belongs to it. These refusals are asked of single sources, because the wording
  // isn't shared by all: an empty mapping gives one message from the JSON value and another from
  // the YAML tree.
  EXPECT_EQ(from_events<Action>("state: get\n"),
            "invalid type: unit variant, expected newtype variant");
  EXPECT_EQ(from_value<Action>(R"({"state": "get"})"),
            "invalid type: unit variant, expected newtype variant");
  // Two known operations together are refused for their number. Neither the first nor the last one
  // wins.
  EXPECT_EQ(from_events<Action>("state: {get: {key: a}, set: {key: b, value: 1}}\n"),
            "invalid length 2, expected map containing 1 entry");
  EXPECT_EQ(from_value<Action>(R"({"state": {}})"),
            "invalid value: map, expected map with a single key");
  EXPECT_EQ(from_tree<Action>("state: {}\n"),
            "invalid type: map, expected a leaf for empty enum, otherwise map naming the fields "
            "for enum");
}

// Reads an action whose nested list is given in both notations.
struct ListCase {
  const char* yaml;
  const char* json;
  std::string expected;
};

// Both rules are applied by the list that holds the actions, each list on its own. An action read
// alone isn't checked for a lookup, as the sequence test shows with a nested list and no `lookup`.
TEST(NestedActions, NamesAreUniqueAndNestedListsNeedALookup) {
  // A missing name counts as a name when compared, so a list may hold one unnamed action but not
  // two: [{}, {}] is a duplicate of 'None'. The lookup rule asks whether `actions` is present, not
  // whether it holds anything, so an empty list without a lookup is refused. With {name: b}
  // followed by {name: b, actions: []} both rules are broken by the second action, and the
  // duplicate is what gets reported.
  const ListCase cases[] = {
      {"lookup: l\nactions: [{name: GetToken}, {name: GetToken}]\n",
       R"({"lookup": "l", "actions": [{"name": "GetToken"}, {"name": "GetToken"}]})",
       R"(Duplicate nested action name found: 'Some("GetToken")')"},
      {"lookup: l\nactions: [{}, {}]\n", R"({"lookup": "l", "actions": [{}, {}]})",
       "Duplicate nested action name found: 'None'"},
      {"lookup: l\nactions: [{name: ''}, {name: ''}]\n",
       R"({"lookup": "l", "actions": [{"name": ""}, {"name": ""}]})",
       R"(Duplicate nested action name found: 'Some("")')"},
      // No name and the empty name differ; names are compared byte for byte.
      {"lookup: l\nactions: [{name: ''}, {}, {name: a}]\n",
       R"({"lookup": "l", "actions": [{"name": ""}, {}, {"name": "a"}]})", "ok"},
      {"lookup: l\nactions: [{name: Fetch}, {name: fetch}, {name: 'fetch '}]\n",
       R"({"lookup": "l", "actions": [{"name": "Fetch"}, {"name": "fetch"}, {"name": "fetch "}]})",
       "ok"},
      // A nested name may repeat its parent's or a sibling list's.
      {"name: a\nlookup: l\nactions:\n  - {name: a, lookup: m, actions: [{name: b}]}\n"
       "  - {name: b, lookup: m, actions: [{name: b}]}\n",
       R"({"name": "a", "lookup": "l", "actions": [
             {"name": "a", "lookup": "m", "actions": [{"name": "b"}]},
             {"name": "b", "lookup": "m", "actions": [{"name": "b"}]}]})",
       "ok"},
      {"lookup: l\nactions: [{name: Inner, actions: []}]\n",
       R"({"lookup": "l", "actions": [{"name": "Inner", "actions": []}]})",
       R"(Nested action 'Some("Inner")' has actions but no lookup defined)"},
      {"lookup: l\nactions:\n  - name: Inner\n    actions:\n",
       R"({"lookup": "l", "actions": [{"name": "Inner", "actions": []}]})",
       R"(Nested action 'Some("Inner")' has actions but no lookup defined)"},
      {"lookup: l\nactions: [{name: Inner, lookup: m, actions: []}, {lookup: m}]\n",
       R"({"lookup": "l",
           "actions": [{"name": "Inner", "lookup": "m", "actions": []}, {"lookup": "m"}]})",
       "ok"},
      // The deeper list is checked while its action is read, before the list above.
      {"lookup: l\nactions:\n  - {name: x, actions: [{name: d}, {name: d}]}\n  - {name: x}\n",
       R"({"lookup": "l", "actions": [{"name": "x", "actions": [{"name": "d"}, {"name": "d"}]},
                                     {"name": "x"}]})",
       R"(Duplicate nested action name found: 'Some("d")')"},
      // One pass in list order; for one action the name rule comes first.
      {"lookup: l\nactions: [{name: a, actions: []}, {name: b}, {name: b}]\n",
       R"({"lookup": "l",
           "actions": [{"name": "a", "actions": []}, {"name": "b"}, {"name": "b"}]})",
       R"(Nested action 'Some("a")' has actions but no lookup defined)"},
      {"lookup: l\nactions: [{name: b}, {name: b, actions: []}]\n",
       R"({"lookup": "l", "actions": [{"name": "b"}, {"name": "b", "actions": []}]})",
       R"(Duplicate nested action name found: 'Some("b")')"},
      // The rendered name escapes like a debug string; a single quote stays plain.
      {"lookup: l\nactions: [{name: \"a\\\"b\\\\c\\td'e\\x01\"}, {name: "
       "\"a\\\"b\\\\c\\td'e\\x01\"}]\n",
       R"({"lookup": "l",
           "actions": [{"name": "a\"b\\c\td'e\u0001"}, {"name": "a\"b\\c\td'e\u0001"}]})",
       R"(Duplicate nested action name found: 'Some("a\"b\\c\td'e\u{1}")')"},
      // An element that cannot be read fails with its own error; the rules are not applied.
      {"lookup: l\nactions: [{name: a}, {name: a}, {nam: a}]\n",
       R"({"lookup": "l", "actions": [{"name": "a"}, {"name": "a"}, {"nam": "a"}]})",
       unknown_action_key("nam")},
      // The check runs when `actions` is read: after a key before it, before a key after it.
      {"lookup: l\nactions: [{name: a}, {name: a}]\nnme: x\n",
       R"({"lookup": "l", "actions": [{"name": "a"}, {"name": "a"}], "nme": "x"})",
       R"(Duplicate nested action name found: 'Some("a")')"},
      {"nme: x\nlookup: l\nactions: [{name: a}, {name: a}]\n",
       R"({"nme": "x", "lookup": "l", "actions": [{"name": "a"}, {"name": "a"}]})",
       unknown_action_key("nme")},
  };
  // Each document is read as one action, whose own `actions` list is the one under test; that is
  // why most documents give it `lookup: l`.
  for (const auto& c : cases) expect_everywhere({c.yaml, c.json, c.expected});
}

// The rules are those of a nested list and only the wording differs. The outermost actions stand
// in a list here, so a missing lookup is noticed on them too.
TEST(NestedActions, AnInterfaceListHasMessagesOfItsOwn) {
  // In the fourth case both lists break the name rule. The pair of unnamed actions is met while
  // the first `a` is being read, so its message comes out and the second `a` is never compared.
  // The last case passes because an inner `a` and an outer `a` are in different lists.
  const ListCase cases[] = {
      {"actions: [{name: GetToken}, {name: GetToken}]\n",
       R"({"actions": [{"name": "GetToken"}, {"name": "GetToken"}]})",
       R"(Duplicate action name found: 'Some("GetToken")')"},
      {"actions: [{}, {}]\n", R"({"actions": [{}, {}]})", "Duplicate action name found: 'None'"},
      {"actions:\n  - name: Outer\n    actions:\n",
       R"({"actions": [{"name": "Outer", "actions": []}]})",
       R"(Action 'Some("Outer")' has nested actions but no lookup defined)"},
      // Nested lists below are checked first, with the nested wording.
      {"actions: [{name: a, lookup: l, actions: [{}, {}]}, {name: a}]\n",
       R"({"actions": [{"name": "a", "lookup": "l", "actions": [{}, {}]}, {"name": "a"}]})",
       "Duplicate nested action name found: 'None'"},
      {"actions: [{name: a, lookup: l, actions: [{name: a}]}, {name: b}]\n",
       R"({"actions": [{"name": "a", "lookup": "l", "actions": [{"name": "a"}]}, {"name": "b"}]})",
       "ok"},
  };
  for (const auto& c : cases) {
    // Reads the documents as an Interface, so the helper for actions, which is fixed to that type,
    // can't be used.
    for (const auto& got : everywhere<Interface>(c.yaml, c.json)) {
      EXPECT_EQ(got, c.expected) << c.yaml;
    }
  }
}

TEST(ActionLogLists, WrittenAsNullOrAsEntriesOfThreeMembers) {
  Action action;
  // An empty list, as opposed to `post_log` and `success_log`, which stay unset: the first must be
  // written as [], the others as null.
  action.pre_log = LogList{};
  // Covers two states of `json`, unset and false. The level "loud" is kept as it stands, since a
  // level is plain text to both the writer and the reader.
  action.error_log =
      LogList{LogMessage{"failed: {}", "error", std::nullopt}, LogMessage{"detail", "loud", false}};
  action.retry_log = LogList{LogMessage{"again", "warn", true}};
  const boost::json::value written = to_json_value(action);
  // at() throws for an absent key, so the checks for null below also prove that an unset log list
  // is written out and not left out.
  const auto& object = written.as_object();
  EXPECT_EQ(object.at("pre_log"), boost::json::array{});
  EXPECT_TRUE(object.at("post_log").is_null());
  EXPECT_TRUE(object.at("success_log").is_null());
  // Comparing serialized text also fixes the order of the members, msg, level, json, which a
  // comparison of objects would ignore. An unset `json` is written as null, so an entry has three
  // members in any case.
  EXPECT_EQ(boost::json::serialize(object.at("error_log")),
            R"([{"msg":"failed: {}","level":"error","json":null},)"
            R"({"msg":"detail","level":"loud","json":false}])");
  EXPECT_EQ(boost::json::serialize(object.at("retry_log")),
            R"([{"msg":"again","level":"warn","json":true}])");

  // The written form reads back into the same lists, from text and from the value.
  Action from_written_text;
  // A null is refused for `actions`, so reading the written text back also shows that an unset
  // nested list isn't written as null.
  EXPECT_EQ(from_text<Action>(to_json_text(action), &from_written_text), "ok");
  EXPECT_TRUE(from_written_text == action);
  Action from_written_value;
  // from_value takes text and parses it itself, which is why the written value is serialized
  // first.
  EXPECT_EQ(from_value<Action>(boost::json::serialize(written), &from_written_value), "ok");
  EXPECT_TRUE(from_written_value == action);
}

// The log lists are described with a YAML example inside the description, and carry no
// `examples` keyword.
TEST(ActionLogLists, DescribedWithAnExampleForTheSchema) {
  const auto schema = root_schema<Action>();
  const auto& properties = schema.at("properties").as_object();
  // One property for each field: the 64 names the reader takes, less the three second spellings.
  EXPECT_EQ(properties.size(), 61u);
  EXPECT_FALSE(properties.contains("lookup_timeout"));  // a second spelling the readers alone take
  // Each row gives the key, the first sentence of its description and the level that its YAML
  // example ends with.
  const std::tuple<const char*, const char*, const char*> logs[] = {
      {"pre_log", "Log messages before action execution.", "info"},
      {"post_log", "Log messages after successful action completion.", "info"},
      {"error_log", "Log messages when action fails.", "error"},
      {"success_log", "Log messages when action succeeds.", "info"},
      {"retry_log", "Log messages when action retry is attempted.", "warn"},
  };
  for (const auto& [key, summary, level] : logs) {
    const auto& property = properties.at(key).as_object();
    const std::string description(property.at("description").as_string());
    // The description has to open with the summary, a blank line, the heading and a code block
    // that begins with the key itself. Together with the ending checked next this fixes both ends
    // of the text; what the example says in between is left free.
    EXPECT_TRUE(description.starts_with(std::string(summary) + "\n\n## Example\n```yaml\n" + key + ":\n"))
        << description;
    EXPECT_TRUE(description.ends_with(std::string("    level: ") + level + "\n```")) << description;
    EXPECT_FALSE(property.contains("examples")) << key;
    // The whole value is compared, so the items may carry nothing beside the reference; the shape
    // of an entry belongs in the shared definition.
    EXPECT_EQ(property.at("items"), boost::json::parse(R"({"$ref":"#/$defs/LogMessage"})"));
  }
  const auto request = root_schema<HttpRequest>();
  // One text for two fields, compared whole, so neither description may say more than this.
  const char* deprecated = "Deprecated: use `multipart` instead.";
  EXPECT_EQ(request.at("properties").at("multipart_files").at("description"), deprecated);
  EXPECT_EQ(request.at("properties").at("multipart_form").at("description"), deprecated);
}

// One action of each kind and shape, in YAML and in JSON.
constexpr std::string_view kShapesYaml = R"(name: shapes
interfaces:
  shapes:
    method: POST
    route: /shapes
    actions:
      - name: call
        input: a|body|
        input_fallbacks: ['a|params|']
        timeout: 5000
        http:
          url: https://api.example.test/items?page=${page}
          method: PATCH
          expect_status: [2xx, 404]
          idempotency: {key: 'a|body::id|'}
          headers: {Content-Type: application/json}
          body: {id: 1, tags: [a], nested: {ok: true}}
          data_type: json
          proxy_headers: true
          root_certificates: []
          pagination: {page_limit: 10, payload_key: items}
          multipart: [{name: doc, value: hi}, {name: img, b64: aGk=, filename: a.png}]
          multipart_form: {field: value}
          multipart_files: [{key: k, value: v}, {file_name: a.txt, b64: aGk=}]
        retry: {attempts: 3, delay: 250, on: [503, timeout], except: [], jitter: none}
        pre_log: [{msg: start, level: info}]
        error_log: [{msg: failed, level: error, json: true}]
        retry_log: []
        response_on_success: {http_code: 201, headers: {X-Count: 2, X-Tags: [a]}, body: done}
        response_on_error: {}
      - name: query
        database: main
        query: select $1
        params: [1, two, true, ~]
        multi: false
        run_when_finished: [call]
        hide_data_on_error: true
        hide_metrics: false
      - name: script
        code: return items
        run_when_succeeded: {at_least: 1, actions: [call, query], http_code_on_error: 409}
        output: http
      - name: script2
        code: {source: return 1, timeout_ms: 100}
        run_when_failed: [2, [call], 500]
        conditional_input: ['a|body::premium|', 'a|body|']
      - name: store
        state: {advance: {key: cursor, value: 5}}
        conditional_input:
          - input: a|body|
            tests: []
        lookup_timeout: 30s
        input_json: {id: .id}
      - name: lookup
        lookup: users
        lookup_concurrency: 4
        lookup_partition: true
        lookup_inherit: {user: id}
        lookup_inherit_jq: {ids: '.[].id'}
        actions:
          - name: inner
            url: https://inner.example.test
          - name: inner2
            delay: 2s
            actions:
            lookup: deeper
      - name: pause
        delay: 1500
        replayable: false
        description: wait
        action: paused
)";

// Holds the same actions as the YAML document, so a change to one has to be made in the other.
// Several records are given here in their sequence form instead: the whole `retry`, one
// `error_log` entry, `response_on_success`, one `multipart` part and one `multipart_files` entry.
// Unused positions are null, and `jitter` is the one-key object {"none": null} where YAML has the
// plain word. Equal results thus also show that the notations mean the same.
constexpr std::string_view kShapesJson = R"({"name": "shapes", "interfaces": {"shapes": {
  "method": "POST", "route": "/shapes", "actions": [
  {"name": "call", "input": "a|body|", "input_fallbacks": ["a|params|"], "timeout": 5000,
   "http": {"url": "https://api.example.test/items?page=${page}", "method": "PATCH",
            "expect_status": ["2xx", 404], "idempotency": {"key": "a|body::id|"},
            "headers": {"Content-Type": "application/json"},
            "body": {"id": 1, "tags": ["a"], "nested": {"ok": true}}, "data_type": "json",
            "proxy_headers": true, "root_certificates": [],
            "pagination": {"page_limit": 10, "payload_key": "items"},
            "multipart": [{"name": "doc", "value": "hi"},
                          ["img", null, "aGk=", null, "a.png", null]],
            "multipart_form": {"field": "value"},
            "multipart_files": [["k", "v", null], {"file_name": "a.txt", "b64": "aGk="}]},
   "retry": [3, 250, null, [503, "timeout"], [], null, {"none": null}, null],
   "pre_log": [{"msg": "start", "level": "info"}],
   "error_log": [["failed", "error", true]], "retry_log": [],
   "response_on_success": [201, {"X-Count": 2, "X-Tags": ["a"]}, "done"],
   "response_on_error": {}},
  {"name": "query", "database": "main", "query": "select $1", "params": [1, "two", true, null],
   "multi": false, "run_when_finished": ["call"], "hide_data_on_error": true,
   "hide_metrics": false},
  {"name": "script", "code": "return items",
   "run_when_succeeded": {"at_least": 1, "actions": ["call", "query"], "http_code_on_error": 409},
   "output": "http"},
  {"name": "script2", "code": {"source": "return 1", "timeout_ms": 100},
   "run_when_failed": [2, ["call"], 500],
   "conditional_input": ["a|body::premium|", "a|body|"]},
  {"name": "store", "state": {"advance": {"key": "cursor", "value": 5}},
   "conditional_input": [{"input": "a|body|", "tests": []}],
   "lookup_timeout": "30s", "input_json": {"id": ".id"}},
  {"name": "lookup", "lookup": "users", "lookup_concurrency": 4, "lookup_partition": true,
   "lookup_inherit": {"user": "id"}, "lookup_inherit_jq": {"ids": ".[].id"},
   "actions": [{"name": "inner", "url": "https://inner.example.test"},
               {"name": "inner2", "delay": "2s", "actions": [], "lookup": "deeper"}]},
  {"name": "pause", "delay": 1500, "replayable": false, "description": "wait",
   "action": "paused"}]}}})";

TEST(ActionConfiguration, OneActionOfEachShapeReadsAlikeFromEverySource) {
  auto events = read_integration_config_yaml_with_path(kShapesYaml);
  // Each result is asserted before it is used, because the comparisons below look into all four.
  ASSERT_TRUE(events) << events.error().message;
  auto tree = read_integration_config_yaml(kShapesYaml);
  ASSERT_TRUE(tree) << tree.error();
  auto value = deserialize_integration_config_from_value(boost::json::parse(kShapesJson));
  ASSERT_TRUE(value) << value.error();
  // This reader fills a variable and returns the outcome as text, so success is "ok" here and not
  // a result to test.
  IntegrationConfig text;
  ASSERT_EQ(from_text<IntegrationConfig>(kShapesJson, &text), "ok");

  // The reading from YAML events is the yardstick for the other three. Once they equal it, the
  // single values checked further down hold for every source. Only the actions are compared, not
  // the name, method or route around them.
  const ActionList& actions = events->interfaces.at("shapes")->actions;
  // Asserted because the checks below use fixed indexes up to 6.
  ASSERT_EQ(actions.size(), 7u);
  EXPECT_TRUE(tree->interfaces.at("shapes")->actions == actions);
  EXPECT_TRUE(value->interfaces.at("shapes")->actions == actions);
  EXPECT_TRUE(text.interfaces.at("shapes")->actions == actions);

  // A few values that only come out right when each source types its scalars as it should.
  const Action& call = actions[0];
  // A number has to stay a number: the text "5000" would fail here, as it would for the delay of
  // 1500 at the end.
  EXPECT_EQ(*call.timeout, 5000);
  EXPECT_EQ(call.http->body->at("nested").at("ok"), true);
  EXPECT_EQ(call.http->method, "PATCH");
  // Element 1 is the unquoted 404, which must be a code; 2xx before it is a text.
  EXPECT_TRUE(holds_code(std::get<std::vector<StatusMatcher>>(*call.http->expect_status)[1], 404));
  // The YAML document names `filename`, while the JSON one gives it as the fifth of six positional
  // values.
  EXPECT_EQ((*call.http->multipart)[1].filename, "a.png");
  EXPECT_EQ(call.retry->jitter, Jitter::None);
  EXPECT_EQ((*call.error_log)[0].json, true);
  // Header values keep their type, so X-Count is the number 2 and not a text.
  EXPECT_EQ(call.response_on_success->headers->at("X-Count"), 2);
  EXPECT_FALSE(call.response_on_error->http_code.has_value());
  const Action& query = actions[1];
  EXPECT_EQ((*query.params)[2], true);
  // The `~` is an element of its own: the list keeps four entries and the last is null.
  EXPECT_TRUE((*query.params)[3].is_null());
  // Given as false, which differs from not given: an unset value wouldn't equal false.
  EXPECT_EQ(query.hide_metrics, false);
  EXPECT_EQ(std::get<std::string>(*actions[2].code), "return items");
  EXPECT_EQ(std::get<RunOnConfig>(*actions[3].run_when_failed).http_code_on_error, 500);
  // Both documents write `lookup_timeout`, the second spelling, and the value arrives in this
  // field.
  EXPECT_EQ(*actions[4].item_timeout, "30s");
  // `actions:` without a value in YAML and [] in JSON both give a list that is present and empty;
  // the rule for nested lists accepts it because this action has a lookup.
  EXPECT_TRUE((*actions[5].actions)[1].actions->empty());
  EXPECT_EQ(*actions[6].delay, 1500);
}

}  // namespace
}  // namespace corvane::config
