/*
 * Runs VariableSources over the reference forms a marker can hold and compares what comes back,
 * then checks the file that can supply hosted variables locally. Each fixture test builds its
 * input from two halves: facts() describes the process and scope() the configuration. It then
 * passes a reference through resolve(), which folds the layered result into one string. A fake
 * HTTP server plays the control plane, and its request counts show when a value came from
 * elsewhere. Some tests set process-wide environment variables, so the names they use must not
 * clash.
 */
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "config/types/global_config.hpp"
#include "core/json_read.hpp"
#include "template_sources/fake_http_server.hpp"
#include "template_sources/http_sender.hpp"
#include "template_sources/run_task.hpp"
#include "template_sources/variable_file.hpp"
#include "template_sources/variable_sources.hpp"
#include "templates/value_sources.hpp"

namespace corvane::template_sources {
namespace {

using testing::run_task;

// Each call builds a new object, so a test may change its scope without touching another's. The
// two nulls differ on purpose: "nothing" is null as a whole variable, while "none" is a null
// inside the object "db", and the two fail with different messages.
std::shared_ptr<config::GlobalConfig> sample_global() {
  auto g = std::make_shared<config::GlobalConfig>();
  g->variables.emplace();
  g->variables->emplace("db", *json::read_json(R"({"host":"h","port":5432,"none":null})"));
  g->variables->emplace("nothing", boost::json::value(nullptr));
  g->variables->emplace("region", boost::json::value("eu"));
  g->templates.emplace();
  // The blanks around this text matter: the expected result is "Hello a|var::name|", so they prove
  // that template text is trimmed and that its marker is left for the caller.
  g->templates->emplace("t", " Hello a|var::name|\n");
  g->templates->emplace("args", "${1} and ${2} and ${3}");
  // This text is the one word the evaluator in resolve() rejects, so an error shows that the
  // template was evaluated and "bad" shows that it was not.
  g->templates->emplace("evaluated", "bad");
  g->variables->emplace("quoted", boost::json::value("say \"hi\"\tnow a|x|"));
  return g;
}

class VariableSourcesTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so the request counts start at zero every time.
  // Only "/variable" has an answer here; another path gets status 404, which the refusing case
  // below relies on.
  testing::FakeHttpServer plane_{{{"/variable", {200, R"({"result":"from-plane"})"}}}};

  ProcessFacts facts(RunMode mode) {
    ProcessFacts f;
    f.run_mode = mode;
    f.command_options = CommandOptions{"0.0.0.0", 4111, "key-1"};
    f.organization_uuid = "proc-org";
    f.api_base_url = plane_.url("");
    return f;
  }

  // cx_org_uuid is left unset, so "org_uuid" falls back to the "proc-org" of facts() until a test
  // sets it.
  ReferenceScope scope() {
    ReferenceScope s;
    s.config_name = "cfg";
    s.has_interface = true;
    s.has_global = true;
    s.global = sample_global();
    return s;
  }

  // The outcome as one text: the value, "unresolved", "data" (left to the caller) or the messages.
  std::string resolve(VariableSources& sources, std::string reference, const ReferenceScope& s) {
    // Stands in for the template engine: it gives text back unchanged and fails on "bad" alone,
    // which lets a test see whether, and on what, the evaluator was called.
    TextEvaluator evaluate = [](std::string text)
        -> boost::asio::awaitable<std::expected<std::string, templates::Messages>> {
      if (text == "bad") co_return std::unexpected(templates::Messages{"bad parameter"});
      co_return text;
    };
    auto out = run_task(sources.resolve(std::move(reference), s, evaluate));
    // The result has two layers: an empty optional means the reference is not one of these
    // sources' own, and inside it stands either a value or a list of messages.
    if (!out) return "data";
    if (*out) return **out;
    // An empty list means nothing was found, as opposed to a failure. It has to be tested before
    // front(), which is undefined on an empty vector. Only the first message is reported.
    if (out->error().empty()) return "unresolved";
    return "error: " + out->error().front();
  }
};

TEST_F(VariableSourcesTest, FixedValuesVariablesAndTemplates) {
  VariableSources sources(facts(RunMode::Server), make_curl_sender());
  auto s = scope();
  struct Case {
    std::string reference;
    std::string expected;
  };
  // Near misses end differently: a missing variable is unresolved, a variable that is null is an
  // error, and so is a missing or null key inside one. An unclosed "string(x" gives empty text.
  // Quotes around string(a) disappear, while those around a template stay in the text.
  const std::vector<Case> cases = {
      {"string(a,b)", "a,b"},
      {"string()", ""},
      {"string(x", ""},
      {"'string(a)'", "a"},
      {"internal::port", "4111"},
      {"internal::address", "0.0.0.0"},
      {"internal::anything", ""},
      {"include::x", "unresolved"},
      {"var::db", R"({"host":"h","port":5432,"none":null})"},
      {"var::db::host", "h"},
      {"var::db::port", "5432"},
      {"var::db::none", "error: extract error, unable to convert: db::none"},
      {"var::db::user", "error: extract error, unable to find: user"},
      {"var::nothing", "error: unable to find: nothing"},
      {"var::missing", "unresolved"},
      {"template::t", "Hello a|var::name|"},
      {"'template::t'", "'Hello a|var::name|'"},
      {"template::none", "unresolved"},
      {"FetchUser::email", "data"},
      {"org_uuid", "proc-org"},
      {"state::orders.last_id", "error: state key not found: orders.last_id"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve(sources, c.reference, s), c.expected) << c.reference;

  // Parameters count from one: ${1} takes "x" and ${2} takes "y". ${3} has no parameter and stays
  // as written.
  s.params = std::vector<std::string>{"x", "y"};
  EXPECT_EQ(resolve(sources, "template::args", s), "x and y and ${3}");
  // Parameters go through the evaluator before they are put in, so one that fails fails the whole
  // template.
  s.params = std::vector<std::string>{"x", "bad"};
  EXPECT_EQ(resolve(sources, "template::args", s), "error: bad parameter");

  s.cx_org_uuid = "cfg-org";
  EXPECT_EQ(resolve(sources, "org_uuid", s), "cfg-org");
  // An empty organization in the configuration counts as none, and the process's own is used
  // again.
  s.cx_org_uuid = "";
  EXPECT_EQ(resolve(sources, "org_uuid", s), "proc-org");

  // Without an interface or global settings these forms are data references.
  s.has_interface = false;
  EXPECT_EQ(resolve(sources, "template::t", s), "data");
  s.has_global = false;
  s.global = nullptr;
  EXPECT_EQ(resolve(sources, "var::region", s), "data");

  // The same sources object is asked twice, so a uuid that was kept after the first call would
  // show here.
  const std::string a = resolve(sources, "uuid", s);
  const std::string b = resolve(sources, "uuid", s);
  EXPECT_NE(a, b);
  // The pattern is that of a random UUID: the third group starts with the version digit 4 and the
  // fourth with 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"))) << a;

  // With no organization in the process, and cx_org_uuid still empty from above, "org_uuid" gives
  // empty text and not "unresolved".
  ProcessFacts bare = facts(RunMode::Container);
  bare.command_options.reset();
  bare.organization_uuid.reset();
  VariableSources without(bare, make_curl_sender());
  EXPECT_EQ(resolve(without, "internal::port", s), "unresolved");
  EXPECT_EQ(resolve(without, "org_uuid", s), "");
}

// An escaping form inside the marker escapes templates (evaluated first, so that the escaping
// applies to their final text); every other source gives its value as it is.
TEST_F(VariableSourcesTest, EscapingFormsApplyToTemplatesOnly) {
  ::setenv("CORVANE_TEST_TS_QUOTED", "say \"hi\"\tnow a|x|", 1);
  VariableSources sources(facts(RunMode::Server), make_curl_sender());
  auto s = scope();
  // The quoted text has quotes, a tab and a marker in it, so escaping would visibly change it. The
  // "evaluated" pair shows the order: plain, the template gives its text "bad" untouched; in an
  // escaping form it is evaluated first and fails.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"json_esc(var::quoted)", "say \"hi\"\tnow a|x|"},
      {"json_esc(env::CORVANE_TEST_TS_QUOTED)", "say \"hi\"\tnow a|x|"},
      {"double_quote(var::quoted)", "say \"hi\"\tnow a|x|"},
      {"single_quote(var::quoted)", "say \"hi\"\tnow a|x|"},
      {"\"var::region\"", "eu"},
      {"`internal::port`", "4111"},
      {"double_quote(org_uuid)", "proc-org"},
      {"json_esc(var::missing)", "unresolved"},
      {"json_esc(var::nothing)", "error: unable to find: nothing"},
      {"template::evaluated", "bad"},
      {"json_esc(template::evaluated)", "error: bad parameter"},
      {"json_esc(FetchUser::email)", "data"},
  };
  for (const auto& [reference, expected] : cases) {
    EXPECT_EQ(resolve(sources, reference, s), expected) << reference;
  }
  ::unsetenv("CORVANE_TEST_TS_QUOTED");
}

TEST_F(VariableSourcesTest, EnvironmentAndHostedVariables) {
  ::setenv("CORVANE_TEST_TS_HOME", "/home/t", 1);
  ::setenv("CORVANE__CX_VAR__TOKEN", "from-env", 1);
  auto s = scope();
  VariableSources self_hosted(facts(RunMode::Server), make_curl_sender());
  EXPECT_EQ(resolve(self_hosted, "env::CORVANE_TEST_TS_HOME", s), "/home/t");
  // The name is upper-cased to find CORVANE__CX_VAR__TOKEN in the environment.
  EXPECT_EQ(resolve(self_hosted, "cx_var::token", s), "from-env");
  // A configuration without a `global:` block reads its hosted variables all the same.
  auto without_block = s;
  without_block.global = nullptr;
  EXPECT_EQ(resolve(self_hosted, "cx_var::token", without_block), "from-env");
  // Local values come first: none of the lookups so far sent a request.
  EXPECT_EQ(plane_.count("/variable"), 0);
  EXPECT_EQ(resolve(self_hosted, "cx_var::other", s), "from-plane");
  EXPECT_EQ(resolve(self_hosted, "cx_var::other", s), "from-plane");
  // "other" has no local value, so the first lookup asks the control plane; the second is answered
  // without another request.
  EXPECT_EQ(plane_.count("/variable"), 1);

  VariableSources hosted(facts(RunMode::ManagedServer), make_curl_sender());
  EXPECT_EQ(resolve(hosted, "env::CORVANE_TEST_TS_HOME", s),
            "error: Environment variables not supported in managed mode");
  // A managed node reads the control-plane database, never the local sources.
  EXPECT_EQ(resolve(hosted, "cx_var::token", s), "unresolved");
  ::unsetenv("CORVANE__CX_VAR__TOKEN");
}

// A hosted variable the control plane does not give fails the reference and tells the run why,
// with the control plane's own text kept for the log: it never stands as null. Only a process
// that runs for no organization has none to read.
TEST_F(VariableSourcesTest, AHostedVariableThatCannotBeReadFailsNeverNull) {
  using Kind = templates::UnreadSource::Kind;
  const std::string unavailable =
      "error: hosted variable 'absent' could not be read: configuration store unavailable, try "
      "again later";
  struct Case {
    std::string name;
    // Changes the facts of a self-hosted server before the sources are built from them.
    std::function<void(ProcessFacts&)> set;
    std::string outcome;
    std::optional<Kind> noted;
    std::string cause;  // a part of the noted cause
  };
  // "No organization" removes only the process's own; the scope still names one, and the outcome
  // is unresolved with nothing noted. A missing API key is Failed and not Unavailable, so its
  // message does not suggest trying again.
  const Case cases[] = {
      {"control plane unreachable", [](ProcessFacts& f) { f.api_base_url = "http://127.0.0.1:1"; },
       unavailable, Kind::Unavailable, "hosted variable 'absent': "},
      {"control plane refuses",
       [this](ProcessFacts& f) { f.api_base_url = plane_.url("/refusing"); }, unavailable,
       Kind::Unavailable, "unexpected HTTP status 404"},
      {"no API key", [](ProcessFacts& f) { f.command_options->api_key.reset(); },
       "error: hosted variable 'absent' could not be read: configuration lookup failed",
       Kind::Failed, "hosted variables need an API key and an organization"},
      {"no organization", [](ProcessFacts& f) { f.organization_uuid.reset(); }, "unresolved",
       std::nullopt, ""},
      {"managed node without its control plane",
       [](ProcessFacts& f) { f.run_mode = RunMode::ManagedServer; }, unavailable,
       Kind::Unavailable, "db pool unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = facts(RunMode::Server);
    c.set(f);
    // New sources for each case keep an earlier lookup of "absent" from answering a later one.
    VariableSources sources(f, make_curl_sender());
    auto s = scope();
    s.cx_uuid = "c";
    s.cx_org_uuid = "o";
    s.unread = std::make_shared<templates::UnreadSources>();
    EXPECT_EQ(resolve(sources, "cx_var::absent", s), c.outcome);
    const auto noted = s.unread->first();
    // Stops the test on a mismatch, because the checks below read both optionals.
    ASSERT_EQ(noted.has_value(), c.noted.has_value());
    if (!noted) continue;
    EXPECT_EQ(noted->kind, *c.noted);
    EXPECT_NE(noted->cause.find(c.cause), std::string::npos) << noted->cause;
  }
  // The path of the base URL is kept in front of "/variable", and a refusal is not retried.
  EXPECT_EQ(plane_.count("/refusing/variable"), 1);
}

TEST(VariableFile, ReadsScalarEntriesOnly) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("tsources-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                    "-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The temporary stream closes at the end of its statement, so the text is on disk before the
  // path is returned.
  auto write = [&](const std::string& name, const std::string& text) {
    std::ofstream(dir / name) << text;
    return (dir / name).string();
  };
  using M = std::map<std::string, std::string>;
  // Numbers and booleans become text, while the null and the list are dropped. Keys keep their
  // case, so "token" and "TOKEN" are two entries.
  EXPECT_EQ(load_variable_file(write("vars.yaml",
                                     "token: x\ncount: 3\nratio: 1.5\nflag: true\nempty: null\n"
                                     "list: [1, 2]\nTOKEN: abc\n")),
            (M{{"TOKEN", "abc"}, {"count", "3"}, {"flag", "true"}, {"ratio", "1.5"}, {"token", "x"}}));
  // A root that is no mapping, broken YAML, a missing file and an absent path all give an empty
  // map and no error.
  EXPECT_EQ(load_variable_file(write("list.yaml", "- a\n- b\n")), M{});
  EXPECT_EQ(load_variable_file(write("broken.yaml", "a: [1\n")), M{});
  EXPECT_EQ(load_variable_file((dir / "missing.yaml").string()), M{});
  EXPECT_EQ(load_variable_file(std::string()), M{});
  EXPECT_EQ(load_variable_file(std::nullopt), M{});

  // The installed lookup serves cx_var names as written and upper-cased.
  ::setenv("CORVANE__CX_VAR_FILE", write("served.yaml", "APIKEY: k\nlower: l\n").c_str(), 1);
  install_variable_file_lookup();
  // "apikey" is found as APIKEY, but "LOWER" does not find "lower": names are upper-cased, never
  // lower-cased.
  EXPECT_EQ(templates::lookup_local_variable("apikey"), "k");
  EXPECT_EQ(templates::lookup_local_variable("lower"), "l");
  EXPECT_EQ(templates::lookup_local_variable("LOWER"), std::nullopt);
  ::setenv("CORVANE__CX_VAR__lower", "env wins", 1);
  // The environment is asked before the file, here under the name as written.
  EXPECT_EQ(templates::lookup_local_variable("lower"), "env wins");
  ::unsetenv("CORVANE__CX_VAR__lower");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace corvane::template_sources
