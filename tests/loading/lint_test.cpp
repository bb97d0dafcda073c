/*
 * Checks the two lints that look at a configuration before it runs. `lint_config` takes the parsed
 * configuration and gives messages marked as warning or error; `lint_config_text` takes the raw
 * text and gives each finding a setting path and a line. Most tests write a small YAML text in
 * place and compare messages with the wording users see, so a change of wording in the lint needs
 * the same change here or in the fixtures' expected files.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/file_text.hpp"
#include "loading/lint.hpp"
#include "support.hpp"

namespace corvane::loading {
namespace {

using testing::fixtures;

// One line for each finding, severity first. The fixtures' ".expected" files use this very format,
// so changing it means rewriting them.
std::string rendered(const std::vector<LintFinding>& findings) {
  std::string out;
  for (const auto& f : findings) out += (f.warning ? "warning: " : "error: ") + f.message + "\n";
  return out;
}

// The findings' messages are `expected`, in order, each a warning (or each an error).
void expect_findings(const std::vector<LintFinding>& findings,
                     const std::vector<std::string>& expected, bool warnings) {
  // The flag is checked for each finding, so a failure names its message; the texts are then
  // compared as one list, which also catches a missing, extra or misplaced finding.
  std::vector<std::string> messages;
  for (const auto& f : findings) {
    EXPECT_EQ(f.warning, warnings) << f.message;
    messages.push_back(f.message);
  }
  EXPECT_EQ(messages, expected) << rendered(findings);
}

// A text that does not parse fails the test but still returns an empty configuration, so the
// caller can go on without reading a value that is not there. `ASSERT_TRUE` cannot be used here
// because it returns from the function without a value.
config::IntegrationConfig read(std::string_view text) {
  auto config = config::read_integration_config_yaml(text);
  EXPECT_TRUE(config) << config.error();
  return config ? std::move(*config) : config::IntegrationConfig{};
}

// Each fixture's findings, one per line with its flag, are written beside it in "<name>.expected".
TEST(Lint, FixturesGiveTheirExactSortedFindings) {
  const auto dir = fixtures() / "lint";
  std::size_t checked = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    // The ".expected" files lie in the same directory and are passed over here.
    if (entry.path().extension() != ".yml") continue;
    auto text = files::read_file_text(entry.path());
    ASSERT_TRUE(text) << text.error();
    // A copy of the path, so that the extension can be changed: "x.yml" is compared with
    // "x.expected".
    auto expected_path = entry.path();
    expected_path.replace_extension(".expected");
    auto expected = files::read_file_text(expected_path);
    // A fixture without its expected file fails the test, so it cannot be left out unnoticed.
    ASSERT_TRUE(expected) << expected_path;
    EXPECT_EQ(rendered(lint_config(read(*text))), *expected) << entry.path();
    ++checked;
  }
  // Without this count the test would pass on a directory that holds no fixtures, as the loop
  // would have nothing to check.
  EXPECT_GE(checked, 2u);
}

TEST(Lint, OnErrorNamingTheOnlyInterfaceIsAWarning) {
  // `a` is both the handler and the sole interface, so no other interface is left whose failure it
  // could handle.
  const auto only = lint_config(read("name: x\non_error: {interface: a}\ninterfaces: {a: {actions: []}}\n"));
  ASSERT_EQ(only.size(), 1u);
  EXPECT_TRUE(only[0].warning);
  EXPECT_EQ(only[0].message,
            "on_error names 'a', the only interface in this config \u2014 a handler cannot "
            "handle its own failure, so it will never run");
  // With a second interface `b` the handler has something to handle, and the warning goes away.
  EXPECT_TRUE(
      lint_config(read("name: x\non_error: {interface: a}\ninterfaces: {a: {actions: []}, b: {actions: []}}\n")).empty());
}

TEST(Lint, DuplicateFindingsStayAndLaterActionsNeedALowerLevel) {
  // The same undefined root in two actions gives two errors; listing a later action in
  // depends_on does not make it readable.
  const auto findings = lint_config(read(R"(name: x
interfaces:
  i:
    actions:
      - name: A
        json_output: "a|Nope::x| a|Nope::y|"
      - name: B
        json_output: "a|Nope::x|"
      - name: C
        depends_on: [D]
        json_output: "a|D::x|"
      - name: D
        json_output: 1
)"));
  // One finding each for A, B and C. A names the missing root in two markers but is reported once,
  // with the first of them. D exists, so C gets a warning and not an error, although D stands
  // after it in the list.
  ASSERT_EQ(findings.size(), 3u) << rendered(findings);
  EXPECT_FALSE(findings[0].warning);
  EXPECT_NE(findings[0].message.find("action 'A' references 'a|Nope::x|'"), std::string::npos);
  EXPECT_NE(findings[1].message.find("action 'B' references 'a|Nope::x|'"), std::string::npos);
  EXPECT_TRUE(findings[2].warning);
  EXPECT_NE(findings[2].message.find("action 'C' references action 'D'"), std::string::npos);
}

// An action's `database` must name an entry of `global.databases`, at any depth of the tree; a
// name a marker gives is known only when the action runs.
TEST(Lint, ADatabaseNoEntryDeclaresIsAnError) {
  // Two actions use a database: `mian` in the interface's list and a marker in the nested one. At
  // most one finding is expected below, which shows that the marker is left alone.
  const std::string actions = R"(interfaces:
  i:
    actions:
      - name: Read
        database: mian
        query: select 1
      - name: Each
        depends_on: [Read]
        lookup: a|Read|
        actions:
          - database: a|var::db|
            query: select 2
)";
  // The part of the message that all failing cases share; each case adds its own ending.
  const std::string finding =
      "interface 'i': action 'Read' uses database 'mian', which is not an entry of "
      "`global.databases` in this config \u2014 the action will fail each time it runs. Declare "
      "the entry there, or name one that is";
  // After the finding: the entries there are, in name order, and the nearest one.
  const std::pair<std::string, const char*> cases[] = {
      {"name: x\n" + actions, " (this config declares none)"},
      {"name: x\nglobal: {variables: {a: b}}\n" + actions, " (this config declares none)"},
      {"name: x\nglobal: {databases: {main: {driver: postgres}}}\n" + actions,
       ": `main` (did you mean `main`?)"},
      {"name: x\nglobal: {databases: {reports: {driver: postgres}, main: {driver: sqlite}}}\n" +
           actions,
       ": `main`, `reports` (did you mean `main`?)"},
      {"name: x\nglobal: {databases: {orders: {driver: postgres}}}\n" + actions, ": `orders`"},
      {"name: x\nglobal: {databases: {mian: {driver: postgres}}}\n" + actions, nullptr},
  };
  // A null ending means that no finding is expected, because `mian` itself is declared. The near
  // name `main` is suggested for `mian`, but `orders` is too far from it and is just listed.
  // `reports` is declared before `main` and still comes after it in the message, as the names are
  // sorted.
  for (const auto& [text, after] : cases) {
    const auto findings = lint_config(read(text));
    if (!after) {
      EXPECT_TRUE(findings.empty()) << rendered(findings);
      continue;
    }
    // Stops the test when the count is wrong, since the next lines read the first element.
    ASSERT_EQ(findings.size(), 1u) << rendered(findings);
    EXPECT_FALSE(findings[0].warning);
    EXPECT_EQ(findings[0].message, finding + after);
  }
}

// A condition naming no action of its list refuses the action at every run: an error naming the
// key, the actions there are and the nearest. Position forms and markers are the run's to judge.
TEST(Lint, AConditionNamingNoActionIsAnError) {
  // Each list is a scope of its own: `Table` exists in the outer list, yet the nested action that
  // waits for it gets an error. `Tabel` stands twice in one condition and is reported once.
  // `previous` and `cx.action.0` give no finding.
  const auto findings = lint_config(read(R"(name: x
interfaces:
  i:
    actions:
      - name: Table
        json_output: 1
      - name: Next
        run_when_succeeded: [Tabel, Table, Tabel]
        run_when_failed: {actions: [Table, Nothing], at_least: 1}
        json_output: 2
      - name: Third
        depends_on: [previous, cx.action.0, Next]
        json_output: 3
      - run_when_finished: [Nxet]
        json_output: 3
      - name: Each
        depends_on: [Table]
        lookup: a|Table|
        actions:
          - name: Inner
            json_output: 4
          - run_when_succeeded: [Table]
            json_output: 5
  quiet:
    actions:
      - name: Start
        json_output: 1
      - run_when_failed: [ghost]
        json_output: 2
)"));
  // Builds the message from after the action's name. `names` brings its own colon and, where a
  // close name exists, the suggestion.
  auto tail = [](std::string key, std::string reference, std::string where, std::string names) {
    return "lists '" + reference + "' in `" + key + "`, which is not an action of " + where +
           " \u2014 the action will never run (each run refuses it with \"no previous action '" +
           reference + "' exists to work\"). Name one that is" + names;
  };
  // An action without a name is called by its place counted from zero, so the fourth of the
  // interface is `cx.action.3`, and it is missing from the names offered. A condition written as
  // `run_when_finished` is reported as `depends_on`. The list is in the order of the message
  // texts, not of the YAML: `Nothing` comes before `Tabel`, and names in capitals before
  // `cx.action.1`.
  const std::vector<std::string> expected = {
      "interface 'i': action 'Next' " +
          tail("run_when_failed", "Nothing", "this interface", ": `Table`, `Next`, `Third`, `Each`"),
      "interface 'i': action 'Next' " +
          tail("run_when_succeeded", "Tabel", "this interface",
               ": `Table`, `Next`, `Third`, `Each` (did you mean `Table`?)"),
      "interface 'i': action 'cx.action.1' " +
          tail("run_when_succeeded", "Table", "its nested list", ": `Inner`"),
      "interface 'i': action 'cx.action.3' " +
          tail("depends_on", "Nxet", "this interface",
               ": `Table`, `Next`, `Third`, `Each` (did you mean `Next`?)"),
      "interface 'quiet': action 'cx.action.1' " +
          tail("run_when_failed", "ghost", "this interface", ": `Start`"),
  };
  expect_findings(findings, expected, false);
}

// The first action of a list runs without its conditions being judged: a name there that is no
// action of the list is a warning that says so, in the interface's list and in a nested one.
TEST(Lint, AFirstActionsConditionNamingNoActionIsAWarningThatItRuns) {
  // `Start` waits for a later action, for itself and for a name that does not exist. `Outer` is
  // the same mistake in a nested list, made by its first action.
  const auto findings = lint_config(read(R"(name: x
interfaces:
  i:
    actions:
      - name: Start
        depends_on: [Later, Start]
        run_when_failed: {actions: [ghost], at_least: 1}
        json_output: 1
      - name: Later
        lookup: a|Start|
        depends_on: [Start]
        actions:
          - run_when_succeeded: [Outer]
            json_output: 2
)"));
  // The wording for a name that the list does not hold.
  auto finding = [](std::string action, std::string reference, std::string key,
                    std::string where) {
    return "interface 'i': action '" + action + "' lists '" + reference + "' in `" + key +
           "`, which is not an action of " + where +
           " \u2014 but it is the first action there, whose conditions are never judged: it runs "
           "at once, and the `" + key + "` has no effect. Drop it, or move the action after the "
           "one it waits for";
  };
  // The wording for a name that the list does hold. An action that names itself gets this one too.
  auto named = [](std::string reference) {
    return "interface 'i': action 'Start' lists '" + reference +
           "' in `depends_on`, but it is the first action of this interface, whose conditions are "
           "never judged: it runs at once on every request, without waiting for '" + reference +
           "' or asking how it ended, and the `depends_on` has no effect. Drop it, or move the "
           "action after the one it waits for";
  };
  const std::vector<std::string> expected = {
      named("Later"),
      named("Start"),
      finding("Start", "ghost", "run_when_failed", "this interface"),
      finding("cx.action.0", "Outer", "run_when_succeeded", "its nested list"),
  };
  expect_findings(findings, expected, true);
}

// Whatever a first action's condition names, an action of the list or none, the condition is
// never judged: each one is a warning, in the interface's list and in a nested one, while the
// same conditions on a later action, and "previous" anywhere, are not.
TEST(Lint, EveryConditionOfAFirstActionIsAWarningThatItRuns) {
  // `Check` carries the same kinds of condition as `Guard` but stands second, so it must add no
  // finding. `Guard` also shows that a position form, `cx.action.1`, is reported on a first
  // action, although it is left alone on a later one.
  const auto findings = lint_config(read(R"(name: x
interfaces:
  i:
    actions:
      - name: Guard
        run_when_failed: [Check]
        run_when_succeeded: {actions: [Check, cx.action.1], at_least: 1}
        depends_on: [previous]
        conditional_input: [Check]
        run_on_assertion:
          tests: [{value: ok, is_not_null: true}]
        json_output: 1
      - name: Check
        lookup: a|Guard|
        run_when_failed: [Guard]
        run_on_assertion:
          tests: [{value: ok, is_not_null: true}]
        conditional_input: [Guard]
        json_output: 2
        actions:
          - name: Inner
            run_when_finished: [Second]
            json_output: 3
          - name: Second
            depends_on: [Inner]
            json_output: 4
)"));
  // Unlike the conditions it covers, `conditional_input` and `run_on_assertion` have messages of
  // their own, written out in the list below.
  auto listed = [](std::string action, std::string reference, std::string key,
                   std::string where) {
    return "interface 'i': action '" + action + "' lists '" + reference + "' in `" + key +
           "`, but it is the first action of " + where + ", whose conditions are never judged: it "
           "runs at once on every request, without waiting for '" + reference + "' or asking "
           "how it ended, and the `" + key + "` has no effect. Drop it, or move the action after "
           "the one it waits for";
  };
  // `conditional_input` stands apart because its outcome differs: the other conditions are ignored
  // and the action runs, while this one has nothing to choose from and the action fails.
  // `depends_on: [previous]` on `Guard` has no entry, and `Inner`, which wrote
  // `run_when_finished`, is listed under `depends_on`.
  const std::vector<std::string> expected = {
      "interface 'i': action 'Guard' chooses its input by `conditional_input` from `Check`, but "
      "it is the first action of this interface, which waits for none of them: it chooses at "
      "once, before any has completed, so it fails on every request with \"action: no "
      "conditional input condition matched\". Move the action after the ones it chooses from",
      listed("Guard", "Check", "run_when_failed", "this interface"),
      listed("Guard", "Check", "run_when_succeeded", "this interface"),
      listed("Guard", "cx.action.1", "run_when_succeeded", "this interface"),
      "interface 'i': action 'Guard' sets `run_on_assertion`, but it is the first action of this "
      "interface, whose conditions are never judged: it runs at once on every request, whatever "
      "the tests find. Drop it, or move the action after another one, where it is judged",
      listed("Inner", "Second", "depends_on", "its nested list"),
  };
  expect_findings(findings, expected, true);
}

TEST(Lint, TypeNamesIgnoreCaseAndBlanks) {
  // Case and surrounding blanks are ignored, but the word must be whole: a plural, a short form or
  // an empty text is no type name.
  for (const char* name : {"Number", "string", " ARRAY ", "object"}) EXPECT_TRUE(is_type_name(name));
  for (const char* name : {"integer", "", "Objects", "num"}) EXPECT_FALSE(is_type_name(name));
}

// The text lint over one file: what it finds, where, and what it leaves alone on purpose.
TEST(LintText, FindsStepsThatAreNoFilterAndMarkersThatNeverClose) {
  // Lines count from `name: t` as 1, so a line added to this text shifts the numbers expected
  // below. Several settings hold bars that must give no finding: the description and summary,
  // which are prose, the unclosed `input` and `input_fallbacks`, the script in `code`, and the
  // plain jq and regex texts.
  const auto findings = lint_config_text(R"(name: t
description: "reads a|body as documentation"
interfaces:
  a:
    summary: starts a|body::x and never ends
    actions:
      - name: X
        input: a|body
        input_fallbacks: [a|params]
        json_output:
          upper: "a|body::name -> upper|"
          typo: "a|body::name -> uppr|"
          open: hello a|body::name
          closed: "hello a|body::name|!"
          nested: "a|Fetch::a|string(k1) -> lowr||"
          jq_path: ".data|length"
          regex: "^(a|b)$"
          listed: ["a|params::q", "a|params::q|"]
          chunked: "a|body -> chunk(0)|"
      - name: Y
        code: "const x = a|body::y; return x"
        extract_with_jq: ".a|length"
        json_output: |
          first line
          a|body::z never closed
)");
  // Path and line must match exactly, while `part` is just a piece of the message.
  struct Expected {
    std::string path;
    std::size_t line;
    std::string part;
  };
  const std::vector<Expected> expected = {
      {"interfaces.a.actions[0].json_output.typo", 12,
       "the marker `a|body::name -> uppr|` has the step `uppr`, which is no filter (Unknown "
       "filter: uppr)"},
      {"interfaces.a.actions[0].json_output.open", 13,
       "the marker that opens at `a|body::name` does not close"},
      {"interfaces.a.actions[0].json_output.nested", 15, "has the step `lowr`"},
      {"interfaces.a.actions[0].json_output.listed[0]", 18,
       "the marker that opens at `a|params::q` does not close"},
      {"interfaces.a.actions[0].json_output.chunked", 19, "chunk: size must be at least 1"},
      {"interfaces.a.actions[1].json_output", 25,
       "the marker that opens at `a|body::z never closed` does not close"},
  };
  // The counts must agree before the loop uses one index for both lists.
  ASSERT_EQ(findings.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(findings[i].path, expected[i].path) << findings[i].message;
    EXPECT_EQ(findings[i].line, expected[i].line) << findings[i].message;
    EXPECT_NE(findings[i].message.find(expected[i].part), std::string::npos)
        << findings[i].message;
    EXPECT_TRUE(findings[i].message.starts_with("`" + expected[i].path + "`: "))
        << findings[i].message;
  }
  // Text that is not valid YAML gives no findings here.
  EXPECT_TRUE(lint_config_text("name: [unclosed").empty());
}

// Every jq filter the file writes is compiled when it loads: one that does not compile is found
// with its setting and line, whether a transform, a test, `only_new` or a marker's jq step holds
// it; a filter that markers build is judged only when the run has resolved them.
TEST(LintText, FindsJqFiltersThatDoNotCompile) {
  // The delimiter `yaml` is needed because the text contains `)"`, as in `map(.id)"`, which would
  // end a plain raw string. The filter that compares with `a|body::id|` is incomplete until the
  // marker is resolved, so it is passed over, and so is the `jq` key under `bcrypt`. In `step` the
  // part after the arrow is a marker step and is not compiled as jq.
  const auto findings = lint_config_text(R"yaml(name: t
interfaces:
  a:
    actions:
      - name: X
        input: a|body|
        post_transforms:
          - extract_with_jq: ".items | map(.id"
          - extract_with_jq: ".items | map(.id)"
          - extract_with_jq: ".id == a|body::id|"
          - bcrypt: {jq: "not read ]["}
        only_new:
          key: seen
          id: ".id +"
        assert:
          tests:
            - jq: ".a | ]["
              is_equal_to: 1
            - jq: ".a"
              is_equal_to: 1
      - name: Y
        json_output:
          total: "a|X::jq::map(.n))|"
          fine: "a|X::jq::map(.n)|"
          step: "a|body::jq::.a -> upper|"
)yaml");
  struct Expected {
    std::string path;
    std::size_t line;
    std::string part;
  };
  // Listed by path, not by line: `assert` (17) comes before `only_new` (14) and `post_transforms`
  // (8).
  const std::vector<Expected> expected = {
      {"interfaces.a.actions[0].assert.tests[0].jq", 17,
       "the jq filter `.a | ][` does not compile (jq parse error: unexpected ']'"},
      {"interfaces.a.actions[0].only_new.id", 14,
       "the jq filter `.id +` does not compile (jq parse error: unexpected end of filter"},
      {"interfaces.a.actions[0].post_transforms[0].extract_with_jq", 8,
       "the jq filter `.items | map(.id` does not compile (jq parse error: "},
      {"interfaces.a.actions[1].json_output.total", 23,
       "the marker `a|X::jq::map(.n))|` holds the jq filter `map(.n))`, which does not compile "
       "(jq parse error: unexpected ')'"},
  };
  // Sorting a copy by path frees the test from the order in which the lint visits the settings.
  // The expected paths all differ, so the order is fully determined.
  std::vector<TextFinding> sorted = findings;
  std::sort(sorted.begin(), sorted.end(),
            [](const TextFinding& a, const TextFinding& b) { return a.path < b.path; });
  // Joined so that a wrong count prints what was found.
  std::string all;
  for (const auto& finding : sorted) all += finding.message + "\n";
  ASSERT_EQ(sorted.size(), expected.size()) << all;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(sorted[i].path, expected[i].path) << sorted[i].message;
    EXPECT_EQ(sorted[i].line, expected[i].line) << sorted[i].message;
    EXPECT_NE(sorted[i].message.find(expected[i].part), std::string::npos) << sorted[i].message;
  }
}

}  // namespace
}  // namespace corvane::loading
