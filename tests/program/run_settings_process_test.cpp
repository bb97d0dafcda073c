// Settings resolved while a run goes, through the corvane executable: lookups resolve their list
// and inherited members as any setting, a variable asked for escaped stays data, every escaping
// form escapes the value of every source, a response block
// takes request values of any content, command lines run in the shell with request values quoted,
// and run-log rows count informational answers as successes.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "core/block_on.hpp"
#include "core/runtime.hpp"
#include "deferred/pg_database.hpp"
#include "postgres/pg_pool.hpp"
#include "process_support.hpp"
#include "support/pg_service.hpp"

namespace corvane::testing {
namespace {

constexpr const char* kResolvedSettings = R"(name: settings
global:
  variables:
    note: "ref a|First::n|"
interfaces:
  listless:
    actions:
      - name: PollAll
        hide_metrics: true
        lookup: plain text
        actions: []
  inherited:
    actions:
      - name: Key
        hide_metrics: true
        json_output: k1
      - name: Members
        hide_metrics: true
        json_output: [{id: 1}]
      - name: PollAll
        hide_metrics: true
        run_when_succeeded: [Key, Members]
        lookup: a|Members|
        lookup_inherit: {auth: "Bearer a|Key|"}
        actions:
          - name: Echo
            hide_metrics: true
            input: a|body|
  escaped:
    actions:
      - name: First
        hide_metrics: true
        json_output: {n: 21}
      - name: Show
        depends_on: [First]
        hide_metrics: true
        json_output:
          plain: a|var::note|
          in_json: '{"n": "a|json_esc(var::note)|"}'
)";

class CliSettings : public ::testing::Test {
 protected:
  boost::json::value answer(const std::string& interface) {
    Process run({"cli", "--config", config_.string(), "--interface", interface}, dir_.path());
    run.wait();
    auto parsed = boost::json::parse(run.out());
    return parsed;
  }
  TempDir dir_;
  std::filesystem::path config_ = dir_.write("settings.yaml", kResolvedSettings);
};

TEST_F(CliSettings, LookupsResolveTheirSettingsLikeAnyOther) {
  // A text without a marker is no list: the lookup says so and names no action.
  auto listless = answer("listless");
  EXPECT_EQ(listless.at("data").at("PollAll").at("error"),
            "lookup::plain text: array data not received")
      << listless;
  // A reference inside a longer text resolves in an inherited member.
  auto inherited = answer("inherited");
  const auto& items = inherited.at("data").at("PollAll").at("data");
  ASSERT_TRUE(items.is_array()) << inherited;
  ASSERT_EQ(items.as_array().size(), 1u) << inherited;
  EXPECT_EQ(items.at(0).at("data").at("Echo").at("data"),
            boost::json::parse(R"({"id":1,"auth":"Bearer k1"})"))
      << inherited;
}

// A variable's value is configuration, so its markers resolve; asked for escaped into JSON text
// it is data like a request value, and its marker stays text.
TEST_F(CliSettings, AVariableAskedForEscapedStaysData) {
  auto shown = answer("escaped");
  const auto& data = shown.at("data").at("Show").at("data");
  EXPECT_EQ(data.at("plain"), "ref 21") << shown;
  EXPECT_EQ(data.at("in_json"), R"({"n": "ref a|First::n|"})") << shown;
}

// A value with every character an escaping form treats (double and single quotes, a backslash,
// a line break) and a marker of run data, from each source a user sets it in.
constexpr std::string_view kTricky = "say \"hi\" \\ it's\na|First::n|";

// Written inside the marker, a quote or escaping form around a variable, an environment value or
// a hosted variable gives the value as it is, its marker kept as text; written around the marker,
// the escaping function escapes the value as it says, and the value, configuration like the bare
// one, has its marker resolved. A template asked for escaped is
// resolved first: what it takes from the run is escaped with it.
TEST(EscapedReferences, EveryFormKeepsItsMarkersAsTextAndWrappersEscape) {
  struct Form {
    std::string_view name;
    std::string_view open, close;
    std::string_view escaped;  // kTricky as the form writes it
  };
  const Form forms[] = {
      {"double-quotes", "\"", "\"", "\"say \"hi\" \\ it's\na|First::n|\""},
      {"single-quotes", "'", "'", "'say \"hi\" \\ it's\na|First::n|'"},
      {"backquotes", "`", "`", "`say \"hi\" \\ it's\na|First::n|`"},
      {"single_quote", "single_quote(", ")", "'say \"hi\" \\ it's\\na|First::n|'"},
      {"double_quote", "double_quote(", ")", R"("say \"hi\" \\ it's\na|First::n|")"},
      {"json_esc", "json_esc(", ")", R"(say \"hi\" \\ it's\na|First::n|)"},
      {"json_stringify", "json_stringify(", ")", R"("say \"hi\" \\ it's\na|First::n|")"},
  };
  const std::string_view sources[] = {"var::tricky", "env::CORVANE_TEST_TRICKY", "cx_var::tricky"};
  boost::json::object shown;
  for (const auto source : sources) {
    shown[std::string(source)] = "<a|" + std::string(source) + "|>";
    for (const auto& form : forms) {
      shown[std::string(source) + " " + std::string(form.name)] =
          "<a|" + std::string(form.open) + std::string(source) + std::string(form.close) + "|>";
      // The escaping functions also written around the marker.
      if (form.close == ")") {
        shown[std::string(source) + " around " + std::string(form.name)] =
            "<" + std::string(form.open) + "a|" + std::string(source) + "|)>";
      }
    }
  }
  shown["template"] = "<a|json_esc(template::quoting)|>";
  boost::json::object config = {
      {"name", "escaping"},
      {"global",
       {{"variables", {{"tricky", kTricky}}},
        {"templates", {{"quoting", "he said a|First::said| !"}}}}},
      {"interfaces",
       {{"escaped",
         {{"actions",
           boost::json::array{
               {{"name", "First"}, {"hide_metrics", true},
               {"json_output", {{"n", 21}, {"said", "\"no\" \\ yes"}}}},
               {{"name", "Show"}, {"depends_on", boost::json::array{"First"}},
                {"hide_metrics", true}, {"json_output", shown}}}}}}}}};
  TempDir dir;
  const auto file = dir.write("escaping.yaml", boost::json::serialize(config));
  Process run({"cli", "--config", file.string(), "--interface", "escaped"}, dir.path(),
              {{"CORVANE_TEST_TRICKY", std::string(kTricky)},
               {"CORVANE__CX_VAR__TRICKY", std::string(kTricky)}});
  ASSERT_EQ(run.wait(), 0) << run.out() << run.err();
  const auto answer = boost::json::parse(run.out());
  const auto& data = answer.at("data").at("Show").at("data");
  for (const auto source : sources) {
    EXPECT_EQ(data.at(source), "<say \"hi\" \\ it's\n21>") << source;
    for (const auto& form : forms) {
      const std::string key = std::string(source) + " " + std::string(form.name);
      EXPECT_EQ(data.at(key), boost::json::value("<" + std::string(kTricky) + ">")) << key;
      if (form.close == ")") {
        const std::string around = std::string(source) + " around " + std::string(form.name);
        std::string escaped(form.escaped);
        escaped.replace(escaped.find("a|First::n|"), 11, "21");
        EXPECT_EQ(data.at(around), boost::json::value("<" + escaped + ">")) << around;
      }
    }
  }
  // The action's value inside the template is escaped with it.
  EXPECT_EQ(data.at("template"), R"(<he said \"no\" \\ yes !>)") << answer;
}

constexpr const char* kServed = R"(name: served
interfaces:
  greet:
    method: POST
    route: /greet
    actions:
      - name: Got
        hide_metrics: true
        input: a|body|
    response:
      custom_body: "hello a|body::name| !"
      headers: {x-who: a|body::name|}
  shell:
    method: POST
    route: /shell
    actions:
      - name: Run
        hide_metrics: true
        command:
          run: >-
            /usr/bin/python3 -c 'import json,sys; print(json.dumps(sys.argv[1:]))'
            a|body::v| "in quotes a|body::v|" 2>/dev/null | cat && test -d /
          parse: {data_type: json}
)";

class ServedSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    configs_ = dir_.path() / "configs";
    std::filesystem::create_directory(configs_);
    dir_.write("configs/served.yaml", kServed);
    PortHolder free_port;
    port_ = free_port.port();
    free_port.release();
    server_ = serve_directory(configs_, dir_.path(), port_);
    ASSERT_TRUE(wait_until_live(*server_, port_)) << server_->err();
  }
  HttpAnswer post(const std::string& route, const boost::json::value& body) {
    return http_request(port_, "POST", route, boost::json::serialize(body));
  }
  TempDir dir_;
  std::filesystem::path configs_;
  int port_ = 0;
  std::unique_ptr<Process> server_;
};

// Quotes, backslashes and text that reads like the block's own settings are one value of the
// block: the custom body and the headers stay as configured.
TEST_F(ServedSettings, ResponseBlocksTakeRequestValuesOfAnyContent) {
  for (const std::string name : {"A\"B\\C", R"(", "http_code_on_error": 500, "x": ")", "plain"}) {
    auto answer = post("/greet", {{"name", name}});
    EXPECT_EQ(answer.status, 200) << name << "\n" << answer.body;
    EXPECT_EQ(boost::json::parse(answer.body), boost::json::value("hello " + name + " !"))
        << answer.body;
    std::string head = answer.head;
    for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_NE(head.find("x-who: "), std::string::npos) << answer.head;
  }
}

// The configured command line is the shell's (a redirection, a pipe, a list), while a request
// value stays one argument and nothing it spells runs.
TEST_F(ServedSettings, CommandLinesRunInTheShellWithRequestValuesQuoted) {
  const std::string marker = (dir_.path() / "injected").string();
  const std::vector<std::string> values = {"x; touch " + marker, "$(touch " + marker + ")",
                                           "' && touch " + marker + " '", "a b"};
  for (const auto& value : values) {
    auto answer = post("/shell", {{"v", value}});
    ASSERT_EQ(answer.status, 200) << value << "\n" << answer.body;
    const auto data = boost::json::parse(answer.body).at("data").at("Run").at("data");
    EXPECT_EQ(data, (boost::json::array{boost::json::value(value),
                                        boost::json::value("in quotes " + value)}))
        << answer.body;
  }
  EXPECT_FALSE(std::filesystem::exists(marker));
}

constexpr const char* kLogged = R"(name: logged
global:
  databases:
    main: {driver: postgres, conn_string: "DATABASE_URL"}
interfaces:
  setup:
    actions:
      - name: Table
        database: main
        query: >-
          CREATE TABLE IF NOT EXISTS corvane_logs (uuid uuid, type text, data jsonb,
          config_uuid uuid, config_name text, logged_on timestamptz)
  on_success:
    actions: &hint
      - name: Hint
        hide_metrics: true
        json_output: {n: 1}
        response_on_success: {http_code: 103, body: hint}
    response:
      logs: [{on: success, database: main}]
  on_error:
    actions: *hint
    response:
      logs: [{on: error, database: main}]
)";

// An informational answer (1xx) is a success: it writes the row of a `success` entry and none of
// an `error` entry.
TEST(RunLogRows, InformationalAnswersAreSuccesses) {
  REQUIRE_PG_URL(url);
  auto runtime = std::move(*core::Runtime::create({.worker_threads = 2}));
  const std::string database = deferred::testing::private_database_url(*runtime, url, "runlog");
  ASSERT_FALSE(database.empty());
  TempDir dir;
  std::string text = kLogged;
  text.replace(text.find("DATABASE_URL"), 12, database);
  const auto config = dir.write("logged.yaml", text);
  for (const char* interface : {"setup", "on_success", "on_error"}) {
    Process run({"cli", "--config", config.string(), "--interface", interface}, dir.path());
    EXPECT_EQ(run.wait(), 0) << interface << "\n" << run.out() << run.err();
  }
  auto pool = core::block_on(*runtime, postgres::pg_pool_from_url(database));
  ASSERT_TRUE(pool) << pool.error();
  auto rows = core::block_on(
      *runtime, postgres::pg_query_json(*pool,
                                        "SELECT data->>'interface' AS interface, "
                                        "(data->>'http_code')::int AS code FROM corvane_logs",
                                        {}));
  ASSERT_TRUE(rows) << rows.error();
  EXPECT_EQ(boost::json::serialize(boost::json::value(*rows)),
            R"([{"interface":"on_success","code":103}])");
}

constexpr const char* kLiteLogged = R"(name: lite_logged
global:
  databases:
    lite: {driver: sqlite, conn_string: "DATABASE_FILE"}
interfaces:
  hello:
    method: GET
    route: /hello
    actions:
      - name: Hi
        hide_metrics: true
        json_output: {n: 1}
    response:
      logs: [{on: any, database: lite}]
)";

constexpr std::string_view kNotPostgres =
    "interface run log not written: its `logs` entry names a database that is not PostgreSQL";

std::size_t occurrences(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Run-log rows go to PostgreSQL only. An entry naming another database leaves a one-shot run's
// standard output to its answer, and a server tells about it once, not at every run.
TEST(RunLogRows, AnotherKindOfDatabaseIsWarnedAboutOnceAndLeavesTheAnswerAlone) {
  TempDir dir;
  std::string text = kLiteLogged;
  text.replace(text.find("DATABASE_FILE"), 13, (dir.path() / "log.db").string());
  std::filesystem::create_directory(dir.path() / "configs");
  const auto config = dir.write("configs/lite.yaml", text);

  Process run({"cli", "--config", config.string(), "--interface", "hello"}, dir.path());
  ASSERT_EQ(run.wait(), 0) << run.out() << run.err();
  const auto answer = boost::json::parse(run.out());
  EXPECT_EQ(answer.at("data").at("Hi").at("data"), boost::json::parse(R"({"n":1})")) << run.out();
  EXPECT_EQ(occurrences(run.err(), kNotPostgres), 1u) << run.err();

  const int port = free_server_port();
  Process server({"server", "--config-dir", (dir.path() / "configs").string(), "--address",
                  "127.0.0.1", "--port", std::to_string(port), "--metrics-address", "off"},
                 dir.path());
  ASSERT_TRUE(wait_until_live(server, port)) << server.err();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(http_request(port, "GET", "/hello", "").status, 200);
  const std::string log = server.out() + server.err();
  EXPECT_EQ(occurrences(log, kNotPostgres), 1u) << log;
  EXPECT_EQ(occurrences(log, "unsupported something"), 0u) << log;
}

}  // namespace
}  // namespace corvane::testing
