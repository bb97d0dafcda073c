// Command runs with their output parsing and exit expectations, the code step, the callback wait
// and the action defaults of an interface.

#include <gtest/gtest.h>

#include "config/types/action.hpp"
#include "config/types/action_defaults.hpp"
#include "config/types/command_run.hpp"
#include "readers_connectors_support.hpp"

namespace corvane::config {
namespace {

using namespace connector_tests;

// A command holding only `run`, as written: the optional settings as null, `expect_exit` left out.
constexpr const char* kRunOnly =
    R"({"timeout":null,"name":null,"shell":null,"run":"echo hello","parse":null,)"
    R"("parse_stderr":null})";
// Tail shared by the two unknown-field messages, for `Run` and `cmd`. The seven names stand in
// reading order, the same order the sequence form uses, where `run` is the fourth element. A new
// setting changes this text as well as the 7 in the length message.
constexpr const char* kCommandKeys =
    "expected one of `timeout`, `name`, `shell`, `run`, `parse`, `parse_stderr`, `expect_exit`";
// The refusals of `expect_exit` below share this one message, so a case shows that a value fails
// but not which alternative came closest.
constexpr const char* kNoExitMatch = "data did not match any variant of untagged enum "
                                     "ExitExpectation";

// The argument is pasted in as raw JSON, neither quoted nor escaped, so a string has to bring its
// own quotes: "0" ends the text with a number, while R"("0")" ends it with a word.
std::string run_with(const char* expect_exit) {
  // The explicit std::string makes the later + signs string joins; two plain literals cannot be
  // added to each other.
  return std::string(R"({"timeout":null,"name":null,"shell":null,"run":"x","parse":null,)"
                     R"("parse_stderr":null,)") +
         R"("expect_exit":)" + expect_exit + "}";
}

// Null stands for no command at all, while a mapping must hold `run`. The other settings may be
// null, and those six keys are written even then; `expect_exit` appears only when it was set. An
// empty `run` is accepted, so reading checks presence and type, not content.
TEST(CommandReading, CommandRun) {
  // Kept in a named local because the cases take c_str(), a pointer that lasts only as long as its
  // string. The message quotes the key as written: field names are case-sensitive, so `Run` is as
  // unknown as `cmd`.
  const std::string unknown_run = std::string("unknown field `Run`, ") + kCommandKeys;
  const std::string unknown_cmd = std::string("unknown field `cmd`, ") + kCommandKeys;
  // The masks split where the readers differ. An unquoted 30 becomes the text "30" from YAML text
  // but is refused from JSON. A list is taken from JSON only, with exactly seven elements: an
  // eighth is a length error for a JSON value and trailing characters for JSON text. Seven nulls
  // fail on the fourth, since `run` cannot be null.
  check_cases<std::optional<CommandRun>>({
      ok(kAll, R"({"run": "echo hello"})", kRunOnly),
      ok(kAll, R"({"run": "echo hello", "timeout": null, "parse": null, "expect_exit": null})",
         kRunOnly),
      ok(kAll, "null", "null"),
      ok(kAll, R"({"run": ""})",
         R"({"timeout":null,"name":null,"shell":null,"run":"","parse":null,"parse_stderr":null})"),
      ok(kAll, R"({"run": "ls", "timeout": "2m", "name": "list", "shell": "/bin/bash"})",
         R"({"timeout":"2m","name":"list","shell":"/bin/bash","run":"ls","parse":null,)"
         R"("parse_stderr":null})"),
      err(kAll, "{}", "missing field `run`"),
      err(kAll, R"({"timeout": "1s", "name": "n", "shell": "sh", "parse": {}, "parse_stderr": {}, )"
                R"("expect_exit": 0})",
          "missing field `run`"),
      err(kAll, R"({"Run": "ls"})", unknown_run.c_str()),
      err(kAll, R"({"cmd": "ls"})", unknown_cmd.c_str()),
      err(kJsonText, R"({"run": "a", "run": "b"})", "duplicate field `run`"),
      err(kJsonText, R"({"run": "a", "expect_exit": null, "expect_exit": 0})",
          "duplicate field `expect_exit`"),
      err(kJson, R"({"run": "ls", "timeout": 30})",
          "invalid type: integer `30`, expected a string"),
      ok(kYamlText, "run: ls\ntimeout: 30\n",
         R"({"timeout":"30","name":null,"shell":null,"run":"ls","parse":null,)"
         R"("parse_stderr":null})"),
      err(kJson, R"({"run": null})", "invalid type: null, expected a string"),
      err(kYamlTree, "run: ~\n", "invalid type: unit value, expected a string"),
      ok(kJson, R"([null, null, null, "ls", null, null, null])",
         R"({"timeout":null,"name":null,"shell":null,"run":"ls","parse":null,)"
         R"("parse_stderr":null})"),
      err(kJson, R"([null, null, null, "ls"])",
          "invalid length 4, expected struct CommandRun with 7 elements"),
      err(kJsonValue, R"([null, null, null, "ls", null, null, null, null])",
          "invalid length 8, expected fewer elements in array"),
      err(kJsonText, R"([null, null, null, "ls", null, null, null, null])", "trailing characters"),
      err(kJson, R"([null, null, null, null, null, null, null])",
          "invalid type: null, expected a string"),
      err(kYaml, R"([null, null, null, "ls", null, null, null])",
          "invalid type: sequence, expected struct CommandRun"),
      err(kAll, R"("ls")", R"(invalid type: string "ls", expected struct CommandRun)"),
  });
}

// An exit expectation is an integer, a list of integers or a word, and it is written back in the
// form it was read. The word "0" does not turn into the number 0, and " ANY " keeps its spaces and
// capitals, so code that uses the value has to deal with these itself.
TEST(CommandReading, ExitExpectationAlternatives) {
  const std::string code0 = run_with("0"), code_neg = run_with("-1"), codes = run_with("[0,2]");
  // An empty list stays [] in the output and is not treated as an absent setting, unlike null,
  // which leaves the key out.
  const std::string none = run_with("[]"), any = run_with(R"("any")"), zero = run_with(R"("0")");
  // 9223372036854775807 is the largest signed 64-bit integer. The cases also try the next number
  // up and the largest unsigned one, and both must be refused rather than wrap to a negative code.
  const std::string spaced = run_with(R"(" ANY ")"), big = run_with("9223372036854775807");
  // One bad element refuses the whole list: [0, "a"] does not fall back to [0]. A list element of
  // 1.0 fails too, because a number with a decimal point does not count as an integer even when
  // its fraction is zero.
  check_cases<std::optional<CommandRun>>({
      ok(kAll, R"({"run": "x", "expect_exit": 0})", code0.c_str()),
      ok(kAll, R"({"run": "x", "expect_exit": -1})", code_neg.c_str()),
      ok(kAll, R"({"run": "x", "expect_exit": 9223372036854775807})", big.c_str()),
      ok(kAll, R"({"run": "x", "expect_exit": [0, 2]})", codes.c_str()),
      ok(kAll, R"({"run": "x", "expect_exit": []})", none.c_str()),
      ok(kAll, R"({"run": "x", "expect_exit": "any"})", any.c_str()),
      ok(kAll, R"({"run": "x", "expect_exit": "0"})", zero.c_str()),
      ok(kAll, R"({"run": "x", "expect_exit": " ANY "})", spaced.c_str()),
      ok(kYaml, "run: x\nexpect_exit: '0'\n", zero.c_str()),
      err(kAll, R"({"run": "x", "expect_exit": 1.5})", kNoExitMatch),
      err(kAll, R"({"run": "x", "expect_exit": true})", kNoExitMatch),
      err(kAll, R"({"run": "x", "expect_exit": {"code": 0}})", kNoExitMatch),
      err(kAll, R"({"run": "x", "expect_exit": [0, "a"]})", kNoExitMatch),
      err(kAll, R"({"run": "x", "expect_exit": [0, 1.0]})", kNoExitMatch),
      err(kAll, R"({"run": "x", "expect_exit": 18446744073709551615})", kNoExitMatch),
      err(kAll, R"({"run": "x", "expect_exit": 9223372036854775808})", kNoExitMatch),
      // In YAML an unquoted word that reads as a boolean is no word here.
      err(kYaml, "run: x\nexpect_exit: true\n", kNoExitMatch),
  });
}

// A parse block: the twelve settings, written always, null when absent.
std::string parse_block(const std::string& set) {
  // The expected text follows this order, not the order of keys in `set`. A key of `set` that is
  // not listed here is dropped without an error, so a new setting must be added here before a case
  // can expect it.
  const char* keys[] = {"data_type", "disable_auto_extract", "delimiter", "split_start",
      "split_end",
                        "line_start", "line_end", "keys", "split_by", "split_whitespace", "matches",
                        "ignore_output"};
  // An empty argument becomes {} because the parser rejects empty text. The parsed value stays in
  // a local since the loop below takes pointers into it.
  boost::json::value given = boost::json::parse(set.empty() ? "{}" : set);
  std::string out = "{";
  for (const char* k : keys) {
    // Only the opening brace is present before the first key, so the size is 1 and no comma is
    // added; each later key gets one in front.
    if (out.size() > 1) out += ",";
    // if_contains gives a null pointer for an absent key. A key given as null serializes to null
    // as well, so both spellings yield the same text.
    const auto* v = given.as_object().if_contains(k);
    // Only the top level is filled with nulls. Nested values are written as the caller gave them,
    // so a rule inside `matches` must spell out its four keys, nulls included, in output order.
    // The parentheses are needed because + binds tighter than the conditional.
    out += std::string("\"") + k + "\":" + (v ? boost::json::serialize(*v) : "null");
  }
  return out + "}";
}

// An empty mapping and null are different results: {} gives a block whose twelve settings are
// null, while null gives no block. The cases go from the plain settings to the rules in `matches`
// and then to the sequence form of the block.
TEST(CommandReading, ParseSettings) {
  const std::string empty = parse_block("");
  const std::string split = parse_block(R"({"keys":["a","b"],"split_by":","})");
  // The input for this text also holds "keys": null, which must read the same as leaving it out. A
  // false `ignore_output` stays false and does not fold into null, and a negative line number is
  // accepted.
  const std::string typed = parse_block(R"({"data_type":"json","line_start":-3,)"
                                        R"("ignore_output":false})");
  // An empty `matches` must come back as [], distinct from the null written when it is absent.
  const std::string no_matches = parse_block(R"({"matches":[]})");
  // The j delimiter is required: the regex contains a closing parenthesis followed by a quote,
  // which would end a plain raw string early. The input leaves out `split_by`, so the null here
  // has to be spelled out.
  const std::string rule = parse_block(
      R"j({"matches":[{"keys":[],"regex":"(.*)","split_by":null,"split_whitespace":true}]})j");
  // Expected from the positional rule [["a"], "x", null, null], whose places are `keys`, `regex`,
  // `split_by` and `split_whitespace`.
  const std::string array_rule =
      parse_block(R"({"matches":[{"keys":["a"],"regex":"x","split_by":null,)"
                  R"("split_whitespace":null}]})");
  // `key` is one letter short of `keys`, yet it must be refused by name rather than matched to its
  // neighbour or ignored.
  const char* unknown =
      "unknown field `key`, expected one of `data_type`, `disable_auto_extract`, `delimiter`, "
      "`split_start`, "
      "`split_end`, `line_start`, `line_end`, `keys`, `split_by`, `split_whitespace`, `matches`, "
      "`ignore_output`";
  // Strings are not turned into numbers or booleans here, so "1" and "true" are refused. A number
  // one past the signed 64-bit range is an invalid value, whereas 1.5 is an invalid type. An empty
  // YAML list item counts as a rule without settings and fails on its missing `keys`, while a JSON
  // null fails earlier, for not being a rule at all.
  check_cases<std::optional<CommandParse>>({
      ok(kAll, "{}", empty.c_str()),
      ok(kAll, "null", "null"),
      ok(kAll, R"({"keys": ["a", "b"], "split_by": ","})", split.c_str()),
      ok(kAll, R"({"data_type": "json", "line_start": -3, "ignore_output": false, "keys": null})",
         typed.c_str()),
      ok(kAll, R"({"matches": []})", no_matches.c_str()),
      ok(kAll, R"j({"matches": [{"keys": [], "regex": "(.*)", "split_whitespace": true}]})j",
         rule.c_str()),
      err(kAll, R"({"data_type": "JSON"})",
          "unknown variant `JSON`, expected one of `text`, `json`, `ndjson`, `csv`, `xml`"),
      err(kAll, R"({"key": "x"})", unknown),
      err(kAll, R"({"Keys": ["x"]})",
          "unknown field `Keys`, expected one of `data_type`, `disable_auto_extract`, `delimiter`, "
          "`split_start`, `split_end`, `line_start`, `line_end`, `keys`, `split_by`, "
          "`split_whitespace`, "
          "`matches`, `ignore_output`"),
      err(kJsonText, R"({"keys": null, "keys": ["a"]})", "duplicate field `keys`"),
      err(kAll, R"({"keys": "a"})", R"(invalid type: string "a", expected a sequence)"),
      err(kAll, R"({"matches": "a"})", R"(invalid type: string "a", expected a sequence)"),
      err(kAll, R"({"line_start": 1.5})", "invalid type: floating point `1.5`, expected i64"),
      err(kAll, R"({"line_end": "1"})", R"(invalid type: string "1", expected i64)"),
      err(kAll, R"({"line_end": 9223372036854775808})",
          "invalid value: integer `9223372036854775808`, expected i64"),
      err(kJson, R"({"split_whitespace": "true"})",
          R"(invalid type: string "true", expected a boolean)"),
      err(kYamlTree, "? [a]\n: 1\n", "invalid type: sequence, expected field identifier"),
      err(kYamlText, "? [a]\n: 1\n", "invalid type: sequence, expected field identifier"),
      // Regular-expression rules.
      err(kAll, R"({"matches": [{"regex": "x"}]})", "missing field `keys`"),
      err(kAll, R"({"matches": [{"keys": [], "flags": "i"}]})",
          "unknown field `flags`, expected one of `keys`, `regex`, `split_by`, `split_whitespace`"),
      err(kJson, R"({"matches": [{"keys": null}]})", "invalid type: null, expected a sequence"),
      err(kYaml, "matches:\n-\n", "missing field `keys`"),
      err(kJson, R"({"matches": [null]})", "invalid type: null, expected struct CommandRegex"),
      ok(kJson, R"({"matches": [[["a"], "x", null, null]]})", array_rule.c_str()),
      err(kJson, R"({"matches": [[["a"], "x"]]})",
          "invalid length 2, expected struct CommandRegex with 4 elements"),
      err(kYaml, R"({"matches": [[["a"], "x", null, null]]})",
          "invalid type: sequence, expected struct CommandRegex"),
      err(kJsonText, R"({"matches": [{"keys": [], "regex": null, "regex": "x"}]})",
          "duplicate field `regex`"),
      // The sequence form of the whole block.
      ok(kJson, "[null, null, null, null, null, null, null, null, null, null, null, null]",
         empty.c_str()),
      err(kJson, "[null, null, null, null, null, null, null, null, null, null, null]",
          "invalid length 11, expected struct CommandParse with 12 elements"),
      err(kYaml, "[null]", "invalid type: sequence, expected struct CommandParse"),
  });
}

// In a rule, `keys` is a list that must be present, and YAML and JSON treat an empty one
// differently: a bare `keys:` gives [], while an explicit JSON null is refused in the test above.
// The block's own `keys` is optional, so null there stays null.
TEST(CommandReading, YamlTextParseKeysLeftEmptyAreAnEmptyList) {
  const std::string rule =
      parse_block(R"({"matches":[{"keys":[],"regex":"x","split_by":null,)"
                  R"("split_whitespace":null}]})");
  // `regex` sits at the same indentation as `keys`, so it is the next setting of the rule and
  // `keys` is left with no value.
  check_cases<std::optional<CommandParse>>({
      ok(kYaml, "matches:\n- keys:\n  regex: x\n", rule.c_str()),
  });
}

// The alternatives are tried as a whole, so a missing `source`, an unknown key and a wrong type
// end in the same text. The exception below is a key repeated in YAML text, which is reported as a
// duplicate entry.
constexpr const char* kNoCodeMatch = "data did not match any variant of untagged enum CodeAction";

// The short form stays a bare string, even when empty, and is not rewritten as {"source": ...}.
// The long form leaves out null settings, where a command writes most of its own as null. A bare
// YAML 42 is not taken as a script; it has to be quoted.
TEST(CodeReading, ScriptOrLongForm) {
  // A word may also be written as a mapping with one key and a null value. In YAML that key can be
  // the word's position: {1: ~} gives the second mode, each_item, and {0: ~} the first language,
  // js. Field positions count from 0 too, so 3 is `timeout_ms` and 7 is past the last of seven
  // fields. JSON keys are strings, so "1" and "0" are refused there.
  check_cases<std::optional<CodeAction>>({
      ok(kAll, R"("return items")", R"("return items")"),
      ok(kAll, R"("")", R"("")"),
      ok(kYaml, "|\n  const a = 1;\n  return a;\n", R"("const a = 1;\nreturn a;\n")"),
      ok(kAll, "null", "null"),
      ok(kAll, R"({"source": "s"})", R"({"source":"s"})"),
      ok(kAll,
         R"({"source": "s", "mode": "all_items", "input": "a|FetchOrders|", "timeout_ms": 5000, )"
         R"("memory_bytes": 33554432, "language": "js"})",
         R"({"source":"s","mode":"all_items","input":"a|FetchOrders|","timeout_ms":5000,)"
         R"("memory_bytes":33554432,"language":"js"})"),
      ok(kAll, R"({"source": "s", "mode": null, "input": null, "dependencies": null})",
         R"({"source":"s"})"),
      err(kAll, "{}", kNoCodeMatch),
      err(kYaml, "42", kNoCodeMatch),
      err(kYaml, "true", kNoCodeMatch),
      err(kJson, "4.5", kNoCodeMatch),
      ok(kYaml, "'42'", R"("42")"),
      // The words of mode and language.
      ok(kAll, R"({"source": "s", "mode": "each_item"})", R"({"source":"s","mode":"each_item"})"),
      ok(kAll, R"({"source": "s", "mode": {"each_item": null}})",
         R"({"source":"s","mode":"each_item"})"),
      err(kAll, R"({"source": "s", "mode": "Each_Item"})", kNoCodeMatch),
      err(kAll, R"({"source": "s", "mode": {"each_item": 1}})", kNoCodeMatch),
      err(kAll, R"({"source": "s", "mode": {"each_item": null, "all_items": null}})", kNoCodeMatch),
      err(kAll, R"({"source": "s", "mode": 1})", kNoCodeMatch),
      err(kAll, R"({"source": "s", "language": "JavaScript"})", kNoCodeMatch),
      ok(kYaml, "source: s\nmode: {1: ~}\nlanguage: {0: ~}\n",
         R"({"source":"s","mode":"each_item","language":"js"})"),
      err(kJson, R"({"source": "s", "mode": {"1": null}})", kNoCodeMatch),
      // Limits: unsigned 64-bit integers only.
      ok(kAll, R"({"source": "s", "timeout_ms": 0, "memory_bytes": 18446744073709551615})",
         R"({"source":"s","timeout_ms":0,"memory_bytes":18446744073709551615})"),
      err(kAll, R"({"source": "s", "timeout_ms": -1})", kNoCodeMatch),
      err(kAll, R"({"source": "s", "timeout_ms": 1.5})", kNoCodeMatch),
      err(kAll, R"({"source": "s", "timeout_ms": 5000.0})", kNoCodeMatch),
      err(kAll, R"({"source": "s", "timeout_ms": "5000"})", kNoCodeMatch),
      err(kAll, R"({"source": "s", "timeout_ms": true})", kNoCodeMatch),
      // Keys: unknown and repeated keys refuse the value, with the one message.
      err(kAll, R"({"source": "s", "timeout": 1})", kNoCodeMatch),
      err(kJsonText, R"({"source": "s", "source": "t"})", kNoCodeMatch),
      err(kYamlText, R"({"source": "s", "source": "t"})", R"(duplicate entry with key "source")"),
      err(kYaml, "source: 42\n", kNoCodeMatch),
      err(kYaml, "source: s\ninput: true\n", kNoCodeMatch),
      // In YAML a key may also be a field's position.
      ok(kYaml, "{0: s}", R"({"source":"s"})"),
      ok(kYaml, "{0: s, 3: 100}", R"({"source":"s","timeout_ms":100})"),
      err(kYaml, "{0: s, 7: x}", kNoCodeMatch),
      err(kJson, R"({"0": "s"})", kNoCodeMatch),
      // The sequence form holds exactly seven values, from YAML as well.
      ok(kAll, R"(["s", null, null, null, null, null, null])", R"({"source":"s"})"),
      ok(kAll, R"(["s", "each_item", "a|x|", 1, 2, "js", {"b": "1", "a": "2"}])",
         R"({"source":"s","mode":"each_item","input":"a|x|","timeout_ms":1,"memory_bytes":2,)"
         R"("language":"js","dependencies":{"a":"2","b":"1"}})"),
      err(kAll, R"(["s", null, null, null, null, null])", kNoCodeMatch),
      err(kAll, R"(["s", null, null, null, null, null, null, null])", kNoCodeMatch),
      err(kAll, R"([null, null, null, null, null, null, null])", kNoCodeMatch),
  });
}

TEST(CodeReading, DependenciesAreOrderedByName) {
  check_cases<std::optional<CodeAction>>({
      ok(kAll, R"({"source": "s", "dependencies": {"zod": "^3.6.0", "date-fns": "4.1", "Zed": )"
               R"("1"}})",
         R"({"source":"s","dependencies":{"Zed":"1","date-fns":"4.1","zod":"^3.6.0"}})"),
      ok(kAll, R"({"source": "s", "dependencies": {}})", R"({"source":"s","dependencies":{}})"),
      ok(kJsonText, R"({"source": "s", "dependencies": {"a": "1", "a": "2"}})",
         R"({"source":"s","dependencies":{"a":"2"}})"),
      err(kYaml, "source: s\ndependencies: {lodash: 4.17}\n", kNoCodeMatch),
      ok(kYaml, "source: s\ndependencies: {lodash: '4.17'}\n",
         R"({"source":"s","dependencies":{"lodash":"4.17"}})"),
      err(kAll, R"({"source": "s", "dependencies": ["zod"]})", kNoCodeMatch),
      err(kAll, R"({"source": "s", "dependencies": {"zod": null}})", kNoCodeMatch),
  });
  // Bytes order: an upper-case letter before a lower-case one, a multi-byte name after both.
  CodeConfig config{.source = "s"};
  // Built by hand, without a reader, and given in the reverse of the expected order. The first
  // bytes are 0x42 for B, 0x62 for b and 0xc3 for the accented name, so they must be compared as
  // unsigned: as a signed char 0xc3 is negative and would sort first.
  config.dependencies = PackageVersions{{"\xc3\xa9t\xc3\xa9", "1"}, {"b", "2"}, {"B", "3"}};
  EXPECT_EQ(to_json_text(config), "{\"source\":\"s\",\"dependencies\":{\"B\":\"3\",\"b\":\"2\","
                                  "\"\xc3\xa9t\xc3\xa9\":\"1\"}}");
}

// Both settings are required, and `token` is the one reported when both are missing. The token may
// be empty: it is read as plain text, and its reference form is not checked here. A timeout of
// 3600 becomes "3600" from YAML text but is refused from a YAML tree or from JSON.
TEST(WaitForCallbackReading, TokenAndTimeout) {
  // An unknown key is reported ahead of a missing one: {"expires": "t"} lacks both settings, yet
  // the message is about `expires`. In the JSON sequence form the token comes first and the
  // timeout second, with no third element allowed.
  check_cases<std::optional<WaitForCallback>>({
      ok(kAll, R"({"token": "a|Ticket::token|", "timeout": "7d"})",
         R"({"token":"a|Ticket::token|","timeout":"7d"})"),
      ok(kAll, R"({"token": "", "timeout": "2h"})", R"({"token":"","timeout":"2h"})"),
      ok(kAll, "null", "null"),
      err(kAll, R"({"timeout": "7d"})", "missing field `token`"),
      err(kAll, R"({"token": "t"})", "missing field `timeout`"),
      err(kAll, "{}", "missing field `token`"),
      err(kAll, R"({"Token": "t"})", "unknown field `Token`, expected `token` or `timeout`"),
      err(kAll, R"({"expires": "t"})", "unknown field `expires`, expected `token` or `timeout`"),
      ok(kYamlText, "token: t\ntimeout: 3600\n", R"({"token":"t","timeout":"3600"})"),
      err(kYamlTree | kJson, R"({"token": "t", "timeout": 3600})",
          "invalid type: integer `3600`, expected a string"),
      err(kAll, R"({"token": "t", "timeout": ["1h"]})",
          "invalid type: sequence, expected a string"),
      err(kJsonText, R"({"token": "a", "token": "b"})", "duplicate field `token`"),
      err(kYamlText, R"({"token": "a", "token": "b"})", R"(duplicate entry with key "token")"),
      ok(kJson, R"(["t", "1h"])", R"({"token":"t","timeout":"1h"})"),
      err(kJson, R"(["t"])", "invalid length 1, expected struct WaitForCallback with 2 elements"),
      err(kJson, "[]", "invalid length 0, expected struct WaitForCallback with 2 elements"),
      err(kJsonValue, R"(["t", "1h", "x"])", "invalid length 3, expected fewer elements in array"),
      err(kJsonText, R"(["t", "1h", "x"])", "trailing characters"),
      err(kYaml, R"(["t", "1h"])", "invalid type: sequence, expected struct WaitForCallback"),
      err(kAll, R"("t")", R"(invalid type: string "t", expected struct WaitForCallback)"),
  });
}

// A null `expect_status` reads like an absent one and both write {}, while a null in place of the
// defaults stays null. A single code is not wrapped in a list: 404 comes back as 404.
TEST(ActionDefaultsReading, ExpectStatus) {
  // In the JSON sequence form the outer list is the structure and its one element is the setting,
  // so [["2xx", 404]] sets a list of two statuses and [null] sets nothing. A wrong type inside the
  // setting is reported under StatusExpectation, a wrong outer type under ActionDefaults.
  check_cases<std::optional<ActionDefaults>>({
      ok(kAll, "{}", "{}"),
      ok(kAll, R"({"expect_status": null})", "{}"),
      ok(kAll, R"({"expect_status": 404})", R"({"expect_status":404})"),
      ok(kAll, R"({"expect_status": ["2xx", 404]})", R"({"expect_status":["2xx",404]})"),
      ok(kAll, "null", "null"),
      err(kAll, R"({"status": 200})", "unknown field `status`, expected `expect_status`"),
      err(kAll, R"({"expect_statuses": 200})",
          "unknown field `expect_statuses`, expected `expect_status`"),
      ok(kJson, R"([["2xx", 404]])", R"({"expect_status":["2xx",404]})"),
      ok(kJson, "[null]", "{}"),
      err(kJson, "[]", "invalid length 0, expected struct ActionDefaults with 1 element"),
      err(kJsonValue, "[null, null]", "invalid length 2, expected fewer elements in array"),
      err(kJsonText, "[null, null]", "trailing characters"),
      err(kYaml, R"([["2xx"]])", "invalid type: sequence, expected struct ActionDefaults"),
      err(kAll, R"("2xx")", R"(invalid type: string "2xx", expected struct ActionDefaults)"),
      err(kJsonText, R"({"expect_status": 200, "expect_status": 201})",
          "duplicate field `expect_status`"),
      err(kYamlText, R"({"expect_status": 200, "expect_status": 201})",
          R"(duplicate entry with key "expect_status")"),
      err(kAll, R"({"expect_status": true})",
          "data did not match any variant of untagged enum StatusExpectation"),
  });
}

}  // namespace
}  // namespace corvane::config
