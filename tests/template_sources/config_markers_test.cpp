/*
 * Runs YAML text through interpolate_config_globals and compares the returned text exactly.
 * FakeVariables stands in for the variable store: its resolver answers from a map and logs each
 * reference in asked, so a test can check which markers were looked up as well as what replaced
 * them. expand() drives the coroutine to its end on a private io_context and returns the text or
 * the error. It passes an empty SettingEvaluator, so the test of database entries starts the
 * coroutine itself.
 */
#include <map>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "config/resolution/marked_slots.hpp"
#include "template_sources/config_markers.hpp"

namespace corvane::template_sources {
namespace {

namespace asio = boost::asio;

// The resolver captures this, so the object must stay in place and outlive the coroutine that uses
// it. The tests keep it on the stack while the expansion runs to its end.
struct FakeVariables {
  std::map<std::string, std::string> values;
  std::vector<std::string> asked;

  MarkerResolver resolver() {
    return [this](std::string reference)
               -> asio::awaitable<std::expected<std::string, templates::Messages>> {
      // Logged before the lookup and without removing repeats, so a reference that is not found
      // counts too and a second use of the same marker shows as a second entry.
      asked.push_back(reference);
      auto it = values.find(reference);
      // An unknown reference fails with an empty message list. The expansion as a whole still
      // succeeds then, and the marker stays as written, as "missing: a|var::missing|" shows below.
      if (it == values.end()) co_return std::unexpected(templates::Messages{});
      co_return it->second;
    };
  }
};

std::expected<std::string, std::string> expand(const std::string& text, RunMode mode,
                                               FakeVariables& vars,
                                               std::vector<config::HiddenValue>* noted = nullptr) {
  asio::io_context io;
  auto result = asio::co_spawn(
      io, interpolate_config_globals(text, mode, vars.resolver(), {}, noted), asio::use_future);
  // co_spawn only queues the coroutine; this call executes it on the current thread and returns
  // when no work is left. Calling result.get() first would wait forever, as nothing else runs the
  // context.
  io.run();
  return result.get();
}

TEST(ConfigMarkers, SubstitutesVariablesWithTheirYamlTypes) {
  FakeVariables vars;
  // The values differ in the YAML they must turn into: 8080, true and the list come out as number,
  // boolean and flow sequence, while yes comes out as a quoted string. The value of var::chain
  // itself looks like a marker, and var::k is defined so that a lookup made for a key would
  // succeed and change the output.
  vars.values = {{"var::region", "eu"},          {"var::port", "8080"},
                 {"var::enabled", "true"},       {"var::word", "yes"},
                 {"var::x", "X"},                {"env::HOME", "/home/u"},
                 {"var::chain", "a|var::other|"}, {"var::list", "[1, 2]"},
                 {"var::k", "renamed"}};
  const std::string text =
      "region: a|var::region|\n"
      "port: a|var::port|\n"
      "host: host:a|var::port|\n"
      "enabled: a|var::enabled|\n"
      "word: a|var::word|\n"
      "data: data|var::x|\n"
      "home: a|env::HOME|\n"
      "missing: a|var::missing|\n"
      "later: a|timestamp:date| and a|FetchUser::email|\n"
      "twice: a|var::x|-a|var::x|\n"
      "wrapped: json_esc(a|var::x|) a|var::x|\n"
      "chain: a|var::chain|\n"
      "list: a|var::list|\n"
      "a|var::k|: key stays\n"
      "# comments are not kept\n";
  // A marker opens with the letter a directly before the bar, even at the end of a longer word: in
  // "data|var::x|" the text before it is "dat", so the result is "datX".
  auto out = expand(text, RunMode::Server, vars);
  ASSERT_TRUE(out.has_value()) << out.error();
  // Only the scalars holding markers change; comments and every other byte stay as written.
  EXPECT_EQ(*out,
            "region: \"eu\"\n"
            "port: 8080\n"
            "host: \"host:8080\"\n"
            "enabled: true\n"
            "word: \"yes\"\n"
            "data: \"datX\"\n"
            "home: \"/home/u\"\n"
            "missing: a|var::missing|\n"
            "later: a|timestamp:date| and a|FetchUser::email|\n"
            "twice: \"X-X\"\n"
            // Inside an escaping function the marker is left to the run, which escapes it.
            "wrapped: \"json_esc(a|var::x|) X\"\n"
            "chain: \"a|var::other|\"\n"
            "list: [1,2]\n"
            "a|var::k|: key stays\n"
            "# comments are not kept\n");
  // One resolution per match, none for the substituted values or for the keys.
  EXPECT_EQ(std::count(vars.asked.begin(), vars.asked.end(), "var::x"), 5);
  // The five lookups of var::x are one in data, two in twice and two in wrapped, so the marker
  // inside json_esc is asked for although it stays. var::other occurs only within the value of
  // var::chain; zero lookups show that substituted text is not scanned again.
  EXPECT_EQ(std::count(vars.asked.begin(), vars.asked.end(), "var::other"), 0);
  EXPECT_EQ(std::count(vars.asked.begin(), vars.asked.end(), "var::k"), 0);
}

TEST(ConfigMarkers, ManagedModesLeaveEnvironmentMarkers) {
  // env::HOME has a value here, so a lookup by mistake would change the first line instead of
  // passing unnoticed as an unknown name.
  FakeVariables vars;
  vars.values = {{"env::HOME", "/home/u"}, {"cx_var::token", "t"}};
  auto out = expand("a: a|env::HOME|\nb: a|cx_var::token|\n", RunMode::ManagedServer, vars);
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(*out, "a: a|env::HOME|\nb: \"t\"\n");
  // Comparing the whole log shows that the environment marker never reached the resolver, not
  // merely that its answer was dropped.
  EXPECT_EQ(vars.asked, (std::vector<std::string>{"cx_var::token"}));
}

// Every managed mode, the lambda one too, keeps the node's environment from the configurations it
// serves; every other mode reads it.
TEST(ConfigMarkers, EnvironmentMarkersResolveOnlyOutsideTheManagedModes) {
  // The modes are listed by hand and nothing here checks that the list is complete, so a new
  // RunMode needs its own row.
  const struct {
    RunMode mode;
    bool managed;
  } cases[] = {
      {RunMode::Unset, false},        {RunMode::Server, false},
      {RunMode::Container, false},    {RunMode::Cli, false},
      {RunMode::LambdaPlain, false},  {RunMode::Lambda, false},
      {RunMode::ManagedServer, true}, {RunMode::ManagedContainer, true},
      {RunMode::LambdaManaged, true},
  };
  for (const auto& c : cases) {
    // Built anew for each row, so that asked starts empty and the check below speaks of this mode
    // alone.
    FakeVariables vars;
    vars.values = {{"env::HOME", "/home/u"}};
    auto out = expand("a: a|env::HOME|\n", c.mode, vars);
    ASSERT_TRUE(out.has_value()) << out.error();
    EXPECT_EQ(*out, c.managed ? "a: a|env::HOME|\n" : "a: \"/home/u\"\n")
        << run_mode_label(c.mode) << " (" << static_cast<int>(c.mode) << ")";
    EXPECT_EQ(vars.asked.empty(), c.managed) << static_cast<int>(c.mode);
  }
}

// What the author wrote outside the markers reaches the reader unchanged: boolean words, number
// spellings, quoting, block scalars, anchors and flow collections; a rewritten scalar keeps its
// anchor and tag.
TEST(ConfigMarkers, RewritesOnlyTheScalarsThatHoldMarkers) {
  FakeVariables vars;
  // var::n is used under an anchor, under a !!str tag and inside a flow sequence, to show how the
  // surroundings decide the form of the same 7.
  vars.values = {{"var::x", "X"}, {"var::n", "7"}, {"var::obj", "{a: 1, b: [x]}"}};
  const std::string text =
      "flag: yes\n"
      "off_word: off\n"
      "version: 1.10\n"
      "hex: 0x1F\n"
      "quoted: 'a|var::x| it''s'\n"
      "block: |\n"
      "  line a|var::x|\n"
      "  second\n"
      "next: &anchor a|var::n|\n"
      "tagged: !!str a|var::n|\n"
      "alias: *anchor\n"
      "flow: {k: a|var::x|, l: [a|var::n|, 2]}\n"
      "object: a|var::obj|\n"
      "seq:\n"
      "  - a|var::x|   # trailing comment\n";
  auto out = expand(text, RunMode::Server, vars);
  ASSERT_TRUE(out.has_value()) << out.error();
  // A rewritten scalar gives up its own quoting style: the single-quoted text and the literal
  // block both come out double-quoted, the block's line breaks as \n. The anchored 7 is a bare
  // number, while the !!str tag, written out in its long form, keeps the other one a quoted
  // string.
  EXPECT_EQ(*out,
            "flag: yes\n"
            "off_word: off\n"
            "version: 1.10\n"
            "hex: 0x1F\n"
            "quoted: \"X it's\"\n"
            "block: \"line X\\nsecond\\n\"\n"
            "next: &anchor 7\n"
            "tagged: !<tag:yaml.org,2002:str> \"7\"\n"
            "alias: *anchor\n"
            "flow: {k: \"X\", l: [7, 2]}\n"
            "object: {\"a\":1,\"b\":[\"x\"]}\n"
            "seq:\n"
            "  - \"X\"   # trailing comment\n");
}

// No run resolves a database entry: its markers with steps are evaluated whole when the file
// loads, by the setting's name, and only there; one that gives no value stays for the connection
// to refuse. Plain references go to the variables as everywhere.
TEST(ConfigMarkers, DatabaseEntriesEvaluateMarkersWithSteps) {
  FakeVariables vars;
  vars.values = {{"var::host", "db.internal"}, {"env::DB", "/data/set.db"}};
  std::vector<std::pair<std::string, std::string>> evaluated;
  const SettingEvaluator evaluate = [&](std::string marker, std::string_view setting)
      -> asio::awaitable<std::expected<std::string, templates::Messages>> {
    evaluated.emplace_back(marker, setting);
    if (marker.find("FAIL") != std::string::npos) {
      co_return std::unexpected(templates::Messages{"x"});
    }
    // Cuts the reference out of the marker: it skips the leading "a|" and stops before the first
    // space. In "a|var::name -> upper|" the space is at index 11, so 9 characters are taken and
    // the answer is "<var::name>".
    co_return "<" + marker.substr(2, marker.find(' ') - 2) + ">";
  };
  // Markers with steps also stand under variables and in an action's json_output, where they must
  // survive. host has no steps, so it goes to the resolver, and dbname has text on both sides of
  // its marker, which must stay around the answer.
  const std::string text =
      "global:\n"
      "  databases:\n"
      "    notes: {driver: sqlite, conn_string: \"a|env::DB -> default('/tmp/n.db')|\"}\n"
      "    pg:\n"
      "      driver: postgres\n"
      "      host: \"a|var::host|\"\n"
      "      dbname: \"d-a|var::name -> upper|-x\"\n"
      "      pass: \"a|var::FAIL -> default(p)|\"\n"
      "      user: \"a|body::user -> upper|\"\n"
      "  variables: {v: \"a|var::name -> upper|\"}\n"
      "interfaces:\n"
      "  i: {actions: [{name: A, json_output: {v: \"a|env::DB -> default('x')|\"}}]}\n";
  asio::io_context io;
  auto result = asio::co_spawn(
      io, interpolate_config_globals(text, RunMode::Server, vars.resolver(), evaluate),
      asio::use_future);
  io.run();
  const auto out = result.get();
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(*out,
            "global:\n"
            "  databases:\n"
            "    notes: {driver: sqlite, conn_string: \"<env::DB>\"}\n"
            "    pg:\n"
            "      driver: postgres\n"
            "      host: \"db.internal\"\n"
            "      dbname: \"d-<var::name>-x\"\n"
            "      pass: \"a|var::FAIL -> default(p)|\"\n"
            "      user: \"a|body::user -> upper|\"\n"
            "  variables: {v: \"a|var::name -> upper|\"}\n"
            "interfaces:\n"
            "  i: {actions: [{name: A, json_output: {v: \"a|env::DB -> default('x')|\"}}]}\n");
  // pass is in the list because it was offered and failed, even with a message. user is not: a
  // marker reading body::user is left alone without asking the evaluator. The second member of
  // each pair is the dotted path of the setting.
  EXPECT_EQ(evaluated, (std::vector<std::pair<std::string, std::string>>{
                           {"a|env::DB -> default('/tmp/n.db')|",
                            "global.databases.notes.conn_string"},
                           {"a|var::name -> upper|", "global.databases.pg.dbname"},
                           {"a|var::FAIL -> default(p)|", "global.databases.pg.pass"}}));
}

// Every value the pass puts in the place of a marker is noted beside it, once; an expression keeps
// its markers (its check binds what each reads as a literal), and what they read is noted too.
TEST(ConfigMarkers, NotesTheValuesItPutsInAndLeavesAnExpressionsMarkers) {
  FakeVariables vars;
  vars.values = {{"var::x", "X-value"}, {"cx_var::key", "Key-value"}, {"var::n", "5"}};
  const std::string text =
      "a: a|var::x|\n"
      "b: pre a|cx_var::key| a|var::x|\n"
      "c: json_esc(a|var::n|)\n"
      "tests:\n"
      "  - expression: \"a|body::k| == a|cx_var::key| && a|var::n| > 1\"\n"
      "    value: a|var::n|\n";
  std::vector<config::HiddenValue> noted;
  auto out = expand(text, RunMode::Server, vars, &noted);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(*out,
            "a: \"X-value\"\n"
            "b: \"pre Key-value X-value\"\n"
            "c: json_esc(a|var::n|)\n"
            "tests:\n"
            "  - expression: \"a|body::k| == a|cx_var::key| && a|var::n| > 1\"\n"
            "    value: 5\n");
  // Each marker is listed once although all three occur more than once in the text. The order is
  // not that of the document, where var::x comes first; it matches the references sorted by name.
  // body::k was not resolved and so is missing.
  const std::vector<config::HiddenValue> expected = {
      {"Key-value", "a|cx_var::key|"}, {"5", "a|var::n|"}, {"X-value", "a|var::x|"}};
  EXPECT_EQ(noted, expected);
}

TEST(ConfigMarkers, ReportsUnreadableText) {
  FakeVariables vars;
  // The flow sequence is never closed, so the text cannot be parsed. The failure must come back as
  // an error value, and only its prefix is fixed here.
  auto out = expand("a: [1, 2\n", RunMode::Server, vars);
  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(out.error().starts_with("Failed to parse config: ")) << out.error();
}

}  // namespace
}  // namespace corvane::template_sources
