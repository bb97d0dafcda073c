// The corvane executable end to end: one-shot cli runs (their printed answer, the test line,
// exit statuses) and the self-hosted server (routes, probes, the exact 404, metrics of runs, a
// metrics listener that stops, reloading of the configuration directory, a port of the API or
// the metrics listener that is taken, Ctrl-C).

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <future>
#include <string>
#include <vector>

#include "log_events.hpp"
#include "process_support.hpp"
#include "support/listening_socket.hpp"
#include "support/loopback_server.hpp"
#include "telemetry/fake_collector.hpp"
#include "telemetry/proto_decode.hpp"

namespace corvane::testing {
namespace {

// Three actions, each reading the result of the one it depends on.
constexpr const char* kChainConfig = R"(name: chain
interfaces:
  chain:
    actions:
      - name: First
        hide_metrics: true
        json_output: {n: 21, label: start}
      - name: Middle
        depends_on: [First]
        hide_metrics: true
        input: a|First|
        post_transforms:
          - math: {expressions: {doubled: target.n * 2}}
      - name: Last
        depends_on: [Middle]
        hide_metrics: true
        input: a|Middle::doubled|
        assert:
          tests:
            - {jq: ".", is_equal_to: 42}
    tests:
      - pointer: /Last/data
        is_equal_to: 42
  failing:
    actions:
      - name: Check
        hide_metrics: true
        json_output: {n: 1}
        assert:
          http_code_on_error: 422
          tests:
            - pointer: /n
              is_equal_to: 2
  quiet:
    silence: true
    actions:
      - name: Any
        json_output: {n: 1}
  web_only:
    output: http
    actions:
      - name: Any
        json_output: {n: 1}
  templated:
    actions:
      - name: First
        hide_metrics: true
        json_output: {n: 21}
      - name: Says
        depends_on: [First]
        hide_metrics: true
        json_output: {text: "n is a|First::n|", typed: "a|First::n|"}
  listening:
    public: yes
    actions:
      - name: L
        hide_metrics: true
        json_output: {p: "a|internal::port|", a: "a|internal::address|", o: "a|internal::x|"}
  account:
    actions:
      - name: A
        hide_metrics: true
        json_output: {org: "a|org_uuid|"}
)";

constexpr const char* kChainAnswer =
    R"({"data":{"First":{"data":{"n":21,"label":"start"}},)"
    R"("Middle":{"data":{"n":21,"label":"start","doubled":42}},)"
    R"("Last":{"data":42,"message":"success"}}})";

class CliRun : public ::testing::Test {
 protected:
  Process cli(std::vector<std::string> extra) {
    std::vector<std::string> args = {"cli", "--config", config_.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return Process(args, dir_.path());
  }
  TempDir dir_;
  std::filesystem::path config_ = dir_.write("chain.yaml", kChainConfig);
};

// A machine logged in acts for its account's organization while the stored key is the one in
// use; a key given on the command line names no organization.
TEST_F(CliRun, TheStoredLoginNamesTheProcessOrganization) {
  const auto state = dir_.path() / "state";
  std::filesystem::create_directories(state);
  dir_.write("state/credentials.json",
             R"({"api_key":"cx_stored","organization_uuid":"8d9e0f4a-1b2c-4d5e-8f90-a1b2c3d4e5f6",)"
             R"("organization_name":null,"created_at":0})");
  const std::vector<std::pair<std::string, std::string>> env = {
      {"CORVANE_STATE_DIR", state.string()}};
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{}, "8d9e0f4a-1b2c-4d5e-8f90-a1b2c3d4e5f6"},
      {{"--api-key", "cx_other"}, ""},
  };
  for (const auto& [extra, org] : cases) {
    std::vector<std::string> args = {"cli", "--config", config_.string(), "--interface", "account"};
    args.insert(args.end(), extra.begin(), extra.end());
    Process run(args, dir_.path(), env);
    ASSERT_EQ(run.wait(), 0) << run.err();
    EXPECT_EQ(run.out(), R"({"data":{"A":{"data":{"org":")" + org + R"("}}}})" + "\n");
  }
}

TEST_F(CliRun, PrintsTheAnswerOfActionsRunInDependencyOrder) {
  // Without --run-tests and with it switched off, the answer is one line of compact JSON.
  const std::vector<std::vector<std::string>> variants = {
      {"--interface", "chain"}, {"--interface", "chain", "--run-tests", "false"}};
  for (const auto& args : variants) {
    auto run = cli(args);
    ASSERT_EQ(run.wait(), 0) << run.err();
    EXPECT_EQ(run.out(), std::string(kChainAnswer) + "\n");
  }
}

// Markers inside action settings resolve against earlier results: inside a text as text, a whole
// marker as the value's own type.
TEST_F(CliRun, MarkersInSettingsResolve) {
  auto run = cli({"--interface", "templated"});
  ASSERT_EQ(run.wait(), 0) << run.err();
  EXPECT_EQ(run.out(), std::string(R"({"data":{"First":{"data":{"n":21}},)") +
                           R"("Says":{"data":{"text":"n is 21","typed":21}}}})" + "\n");
}

// The command's listening options as references; `cli` has none set. The YAML 1.1 boolean word
// of the interface loads through both readings.
TEST_F(CliRun, ListeningReferencesReadTheCommandsOptions) {
  auto run = cli({"--interface", "listening"});
  ASSERT_EQ(run.wait(), 0) << run.err();
  EXPECT_EQ(run.out(), R"({"data":{"L":{"data":{"p":0,"a":"","o":""}}}})"
                       "\n");
}

TEST_F(CliRun, RunTestsPrintsOnlyTheTestLine) {
  auto run = cli({"--interface", "chain", "--run-tests", "true"});
  ASSERT_EQ(run.wait(), 0) << run.err();
  EXPECT_EQ(run.out(),
            std::string(R"({"config":"chain","interface":"chain","result":"PASSED",)") +
                R"("passed":["/Last/data::is_equal_to"],"errors":[],"output":)" +
                kChainAnswer + "}\n");
}

// A lookup that outlives its total limit fails with the lookup's own message and the time it
// took, not the generic timeout of an action.
TEST_F(CliRun, ALookupPastItsTotalLimitSaysSo) {
  const auto config = dir_.write("slow.yaml", R"(name: slow
interfaces:
  slow:
    actions:
      - name: Items
        hide_metrics: true
        json_output: [1, 2]
      - name: L
        run_when_succeeded: [Items]
        lookup: a|Items|
        timeout: 500
        actions:
          - name: Wait
            hide_metrics: true
            delay: "5s"
)");
  Process run({"cli", "--config", config.string(), "--interface", "slow"}, dir_.path());
  EXPECT_EQ(run.wait(), 1) << run.err();
  const auto answer = boost::json::parse(run.out());
  const auto& entry = answer.at("data").at("L");
  EXPECT_EQ(entry.at("error"), "lookup::L: total timeout of 500ms exceeded") << run.out();
  EXPECT_GE(entry.at("time.ms").to_number<std::int64_t>(), 500) << run.out();
  EXPECT_LT(entry.at("time.ms").to_number<std::int64_t>(), 5000) << run.out();
  EXPECT_NE(run.err().find(R"("message":"lookup total timeout exceeded","action_name":"L",)"
                           R"("timeout":"500ms")"),
            std::string::npos)
      << run.err();
}

// A script that imports a module on a machine without the JavaScript runtime: the error says how
// to install it, with the two settings the install needs.
TEST_F(CliRun, AScriptWithoutItsRuntimeSaysHowToInstallIt) {
  const auto config = dir_.write("script.yaml", R"(name: script
interfaces:
  shape:
    actions:
      - name: Shape
        code: |
          const dayjs = require('dayjs');
          return items;
)");
  std::filesystem::create_directories(dir_.path() / "runtimes");
  Process run({"cli", "--config", config.string(), "--interface", "shape"}, dir_.path(),
              {{"CORVANE__RUNTIME_DIR", (dir_.path() / "runtimes").string()},
               {"CORVANE__SCRIPT_RUNTIME_JS", ""},
               {"PATH", "/usr/bin:/bin"}});
  EXPECT_EQ(run.wait(), 1) << run.err();
  const auto answer = boost::json::parse(run.out());
  EXPECT_EQ(answer.at("data").at("Shape").at("error"),
            "the script in 'shape::Shape' imports a module, which needs the JavaScript runtime. It "
            "is not installed. Install it with `corvane runtime install js-deno` (CORVANE_DOWNLOAD_URL "
            "set to the https address of the server that publishes the script runtimes, "
            "CORVANE_DOWNLOAD_PUBLIC_KEY to its Ed25519 public key), or set "
            "CORVANE__SCRIPT_RUNTIME_JS to a worker binary. Scripts that import nothing keep "
            "working without it.")
      << run.out();
}

TEST_F(CliRun, OutputRulesAndExitStatuses) {
  struct Case {
    const char* interface;
    int status;
    const char* out;  // nullptr: anything non-empty
    const char* err_holds;
  };
  const Case cases[] = {
      // A failed run still prints its answer, and its status tells the caller it failed.
      {"failing", 1, nullptr, ""},
      {"quiet", 0, "", ""},
      {"web_only", 0, "", ""},
      {"nowhere", 1, "", "interface not found"},
  };
  for (const auto& c : cases) {
    auto run = cli({"--interface", c.interface});
    EXPECT_EQ(run.wait(), c.status) << c.interface << "\n" << run.err();
    if (c.out) {
      EXPECT_EQ(run.out(), c.out) << c.interface;
    } else {
      EXPECT_NE(run.out().find("\"Check\""), std::string::npos) << run.out();
    }
    EXPECT_NE(run.err().find(c.err_holds), std::string::npos) << c.interface << run.err();
  }
}

// The shipped examples load together and answer without any outside service.
TEST(Examples, LoadAndRunFromTheCommandLine) {
  const char* root = std::getenv("CORVANE_SOURCE_DIR");
  const std::filesystem::path examples = std::filesystem::path(root ? root : ".") / "examples";
  TempDir dir;
  Process run({"cli", "--config-dir", examples.string(), "--interface", "hello"}, dir.path());
  ASSERT_EQ(run.wait(), 0) << run.err();
  EXPECT_EQ(run.out(), R"({"data":{"Greeting":{"data":{"message":"hello from corvane"}}}})"
                       "\n");
  // Every configuration file of the directory loaded.
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(examples)) {
    const auto ext = entry.path().extension();
    if (entry.is_regular_file() && (ext == ".yaml" || ext == ".yml")) ++files;
  }
  EXPECT_NE(run.err().find("\"configs_local\":" + std::to_string(files)), std::string::npos)
      << run.err();
  // The MQTT system (and its listeners) belong to `server`, even with an MQTT example loaded.
  EXPECT_EQ(run.err().find("Starting MQTT System"), std::string::npos) << run.err();
}

// The SQLite example creates its file and table on first use and serves notes from it; a note
// text reaches SQLite as a bound value.
TEST(Examples, ServeTheSqliteRoute) {
  const char* root = std::getenv("CORVANE_SOURCE_DIR");
  const std::filesystem::path examples = std::filesystem::path(root ? root : ".") / "examples";
  TempDir dir;
  const int port = free_server_port();
  Process server({"server", "--config-dir", examples.string(), "--address", "127.0.0.1", "--port",
                  std::to_string(port), "--metrics-address", "off"},
                 dir.path());
  ASSERT_TRUE(wait_until_live(server, port)) << server.err();
  const std::string text = "it's'); DROP TABLE notes; -- " + std::to_string(::getpid());
  auto added = http_request(port, "POST", "/notes", boost::json::serialize(boost::json::object{{"text", text}}));
  ASSERT_EQ(added.status, 200) << added.body;
  const auto note = boost::json::parse(added.body).at("data").at("Note").at("data").at(0);
  EXPECT_EQ(note.at("text"), text.c_str());
  auto listed = http_request(port, "GET", "/notes");
  ASSERT_EQ(listed.status, 200) << listed.body;
  const auto listing = boost::json::parse(listed.body);
  const auto& notes = listing.at("data").at("Notes").at("data").as_array();
  ASSERT_FALSE(notes.empty());
  EXPECT_EQ(notes.back(), note);
  server.signal(SIGINT);
  EXPECT_EQ(server.wait(), 0) << server.err();
}

// The lookup example: items fan out to nested runs, flat and partitioned.
TEST(Examples, LookupAnswersFlatAndPartitioned) {
  const char* root = std::getenv("CORVANE_SOURCE_DIR");
  const std::filesystem::path examples = std::filesystem::path(root ? root : ".") / "examples";
  TempDir dir;
  Process flat({"cli", "--config-dir", examples.string(), "--interface", "team_greetings"},
               dir.path());
  ASSERT_EQ(flat.wait(), 0) << flat.err();
  EXPECT_EQ(flat.out(),
            R"({"data":{"Members":{"data":[{"id":1,"name":"ada"},{"id":2,"name":"linus"}]},)"
            R"("Greetings":{"data":[)"
            R"({"data":{"Greet":{"data":{"id":1,"team":"core","greeting":"hello ada"}}}},)"
            R"({"data":{"Greet":{"data":{"id":2,"team":"core","greeting":"hello linus"}}}}]}}})"
            "\n");
  Process partitioned({"cli", "--config-dir", examples.string(), "--interface", "team_check"},
                      dir.path());
  ASSERT_EQ(partitioned.wait(), 0) << partitioned.err();
  EXPECT_EQ(partitioned.out(),
            R"({"data":{"Members":{"data":[{"id":1,"active":true},{"id":2,"active":false}]},)"
            R"("Check":{"data":{"succeeded":[{"data":{"Active":{"data":{"id":1,"active":true},)"
            R"("message":"success"}}}],"failed":[{"item":{"id":2,"active":false},"http_code":409,)"
            R"("data":{"data":{"Active":{"errors":["/active::is_equal_to: expected true, got )"
            R"(false"],"error":"member is not active","data":{"id":2,"active":false},)"
            R"("message":"member is not active"}}}}]}}}})"
            "\n");
}

// A discovery whose members feed a later action, from the shipped examples.
TEST(Examples, DiscoveryFeedsALaterAction) {
  const char* root = std::getenv("CORVANE_SOURCE_DIR");
  const std::filesystem::path examples = std::filesystem::path(root ? root : ".") / "examples";
  TempDir dir;
  Process run({"cli", "--config", (examples / "discovery.yaml").string(), "--interface",
               "members"},
              dir.path());
  ASSERT_EQ(run.wait(), 0) << run.err();
  EXPECT_EQ(run.out(),
            R"({"data":{"Targets":{"data":{"members":[)"
            R"({"name":"10.0.0.1","address":"10.0.0.1","source":"static","port":8080,)"
            R"("url":"http://10.0.0.1:8080"},)"
            R"({"name":"10.0.0.2","address":"10.0.0.2","source":"static","port":8080,)"
            R"("url":"http://10.0.0.2:8080"}]}}}})"
            "\n");
}

constexpr const char* kServedConfig = R"(name: served
expose_metrics: true
interfaces:
  greet:
    method: GET
    route: /greet
    actions:
      - name: Hello
        hide_metrics: true
        input: a|params|
  listening:
    method: GET
    route: /listening
    actions:
      - name: L
        hide_metrics: true
        json_output: {p: "a|internal::port|", a: "a|internal::address|", o: "a|internal::x|"}
  echo:
    method: POST
    route: /echo
    actions:
      - name: Body
        hide_metrics: true
        input: a|body|
)";

class ServerRun : public ::testing::Test {
 protected:
  void SetUp() override {
    configs_ = dir_.path() / "configs";
    std::filesystem::create_directory(configs_);
    std::ofstream(configs_ / "served.yaml") << kServedConfig;
  }
  std::vector<std::string> server_args(int port, std::string metrics = "off") {
    return {"server",    "--config-dir",      configs_.string(), "--address", "127.0.0.1",
            "--port",    std::to_string(port), "--metrics-address", metrics};
  }
  TempDir dir_;
  std::filesystem::path configs_;
};

// The answers of a curl run split per answer: its head and its "<status> <bytes> <connections>".
struct CurlAnswer {
  std::string head;
  std::string summary;
};
std::vector<CurlAnswer> curl_answers(const std::string& out) {
  std::vector<CurlAnswer> answers;
  std::size_t at = 0;
  while (at < out.size()) {
    const auto split = out.find("\r\n\r\n", at);
    if (split == std::string::npos) break;
    const auto end = out.find('\n', split + 4);
    answers.push_back({out.substr(at, split - at), out.substr(split + 4, end - split - 4)});
    at = end == std::string::npos ? out.size() : end + 1;
  }
  return answers;
}

// Answers without a body (204, 304, 1xx): the head alone, with no length, and the connection
// stays open for the client's next request.
TEST_F(ServerRun, AnswersWithoutABodyKeepTheConnection) {
  std::ofstream(configs_ / "bodiless.yaml") << R"(name: bodiless
interfaces:
  gone:
    method: GET
    route: /gone
    actions:
      - name: Drop
        json_output: {dropped: true}
        response_on_success: {http_code: 204}
  unchanged:
    method: GET
    route: /unchanged
    actions:
      - name: Same
        json_output: {same: true}
        response_on_success: {http_code: 304, body: "not sent"}
  hint:
    method: GET
    route: /hint
    actions:
      - name: Hint
        json_output: {hint: true}
        response_on_success: {http_code: 103}
)";
  const int port = free_server_port();
  Process server(server_args(port), dir_.path());
  ASSERT_TRUE(wait_until_live(server, port)) << server.err();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  const std::string out = curl_in_turn(
      {base + "/gone", base + "/greet?who=a", base + "/unchanged", base + "/greet?who=b"});
  const auto answers = curl_answers(out);
  ASSERT_EQ(answers.size(), 4u) << out << server.err();
  // Each summary: status, body bytes, connections opened (only the first opens one).
  const char* summaries[] = {"204 0 1", "200 39 0", "304 0 0", "200 39 0"};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(answers[i].summary, summaries[i]) << out;
  }
  for (std::size_t i : {0u, 2u}) {
    std::string head = answers[i].head;
    std::transform(head.begin(), head.end(), head.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    EXPECT_EQ(head.find("content-length"), std::string::npos) << answers[i].head;
    EXPECT_EQ(head.find("transfer-encoding"), std::string::npos) << answers[i].head;
  }
  // An informational status as the final answer: its head alone.
  const auto hint = http_request(port, "GET", "/hint", {}, "application/json",
                                 std::chrono::milliseconds(10000));
  EXPECT_EQ(hint.status, 103) << hint.head;
  EXPECT_EQ(hint.body, "");
  server.signal(SIGINT);
  EXPECT_EQ(server.wait(), 0) << server.err();
}

TEST_F(ServerRun, AnswersRoutesProbesAndUnknownPaths) {
  const int port = free_server_port();
  Process server(server_args(port), dir_.path());
  ASSERT_TRUE(wait_until_live(server, port)) << server.err();

  auto route = http_request(port, "GET", "/greet?who=ada");
  EXPECT_EQ(route.status, 200);
  EXPECT_EQ(route.body, R"({"data":{"Hello":{"data":{"who":"ada"}}}})");

  auto missing = http_request(port, "GET", "/no/such/route?x=1");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body,
            R"({"error":"route not found ","method":"GET","uri":"/no/such/route?x=1"})");

  auto live = http_request(port, "GET", "/livez");
  EXPECT_EQ(live.status, 200);
  EXPECT_EQ(live.body, R"({"status":"ok"})");
  auto ready = http_request(port, "GET", "/readyz");
  EXPECT_EQ(ready.status, 200);
  EXPECT_EQ(ready.body, R"({"status":"ready","configs":1})");

  // Ctrl-C ends the server normally.
  server.signal(SIGINT);
  EXPECT_EQ(server.wait(), 0) << server.err();
}

TEST_F(ServerRun, ListeningReferencesReadTheServersOptions) {
  const int port = free_server_port();
  Process server(server_args(port), dir_.path());
  ASSERT_TRUE(wait_until_live(server, port)) << server.err();
  auto answer = http_request(port, "GET", "/listening");
  EXPECT_EQ(answer.status, 200);
  // A whole marker takes the JSON type of its text: the port comes out as a number.
  EXPECT_EQ(answer.body, R"({"data":{"L":{"data":{"p":)" + std::to_string(port) +
                             R"(,"a":"127.0.0.1","o":""}}}})");
}

// A server that hands JSON bodies over unparsed gives the run the same body as one that parses.
TEST_F(ServerRun, BorrowedBodiesReachTheRunAsParsedOnes) {
  for (const char* borrow : {"0", "1"}) {
    const int port = free_server_port();
    Process server(server_args(port), dir_.path(), {{"CX_FASTPATH_BORROW", borrow}});
    ASSERT_TRUE(wait_until_live(server, port)) << server.err();
    const std::pair<std::string, std::string> cases[] = {
        {R"({"a":[1,2.5,"x"]})", R"({"data":{"Body":{"data":{"a":[1,2.5,"x"]}}}})"},
        {"not json", R"({"data":{"Body":{"data":"bm90IGpzb24="}}})"},
    };
    for (const auto& [body, expected] : cases) {
      auto answer = http_request(port, "POST", "/echo", body);
      EXPECT_EQ(answer.status, 200) << borrow;
      EXPECT_EQ(answer.body, expected) << "borrow " << borrow;
    }
  }
}

TEST_F(ServerRun, RecordsRunsInTheMetricsAndPicksUpNewFiles) {
  const int port = free_server_port(), metrics = free_server_port();
  Process server(server_args(port, "127.0.0.1:" + std::to_string(metrics)), dir_.path());
  ASSERT_TRUE(wait_until_live(server, port)) << server.err();

  ASSERT_EQ(http_request(port, "GET", "/greet").status, 200);
  auto sample = http_request(metrics, "GET", "/metrics");
  EXPECT_EQ(sample.status, 200);
  EXPECT_NE(sample.body.find(
                R"(corvane_interface_requests_total{config="served",interface="greet"} 1)"),
            std::string::npos)
      << sample.body;

  // A file added while the server runs is served without a restart.
  std::ofstream(configs_ / "later.yaml")
      << "name: later\ninterfaces:\n  late:\n    route: /late\n    actions:\n"
         "      - {name: L, hide_metrics: true, json_output: 7}\n";
  HttpAnswer late;
  for (int i = 0; i < 400 && late.status != 200; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    late = http_request(port, "GET", "/late");
  }
  EXPECT_EQ(late.status, 200);
  EXPECT_EQ(late.body, R"({"data":{"L":{"data":7}}})");
}

// When accepting on the metrics listener fails for good (its socket shut down under it), the
// server says so once and the API serves on.
TEST_F(ServerRun, AMetricsListenerThatStopsLeavesTheApiServing) {
  const int port = free_server_port(), metrics = free_server_port();
  Process server(server_args(port, "127.0.0.1:" + std::to_string(metrics)), dir_.path());
  ASSERT_TRUE(wait_until_live(server, port)) << server.err();
  ASSERT_EQ(http_request(metrics, "GET", "/metrics").status, 200);

  auto shut = shut_down_listening_socket(server.pid(), metrics);
  if (!shut) GTEST_SKIP() << "cannot reach the server's socket: " << shut.error();
  const std::string stopped =
      R"("level":"ERROR","target":"corvane_http_server",)"
      R"("fields":{"message":"metrics listener stopped","error":"Invalid argument"})";
  std::string log;
  for (int i = 0; i < 100 && log.find(stopped) == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    log = server.out() + server.err();
  }
  EXPECT_NE(log.find(stopped), std::string::npos) << log;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(http_request(port, "GET", "/greet").status, 200);
  log = server.out() + server.err();
  EXPECT_EQ(log.find(stopped), log.rfind(stopped)) << "told once\n" << log;
  EXPECT_EQ(log.find("cannot accept connections"), std::string::npos) << log;
}

// When accepting on the API listener fails for good, the server cannot serve: it says why and
// the process ends with a failure, for its supervisor to start again.
TEST_F(ServerRun, AnApiListenerThatStopsEndsTheProcess) {
  const int port = free_server_port();
  Process server(server_args(port), dir_.path());
  ASSERT_TRUE(wait_until_live(server, port)) << server.err();
  auto shut = shut_down_listening_socket(server.pid(), port);
  if (!shut) GTEST_SKIP() << "cannot reach the server's socket: " << shut.error();
  EXPECT_EQ(server.wait(), 1) << server.err();
  const std::string log = server.out() + server.err();
  EXPECT_NE(log.find(R"("fields":{"message":"api server stopped serving","error":"Invalid argument"})"),
            std::string::npos)
      << log;
}

// A served interface calls an outside HTTP service, checks its answer (assertions see the response
// before the post-transforms) and reshapes it; a failing call answers with an error status.
TEST_F(ServerRun, CallsAServiceTransformsAndAsserts) {
  corvane::testing::FakeServer stock([](const corvane::testing::SeenRequest& request,
                                        corvane::testing::Connection& connection) {
    const bool known = request.target == "/stock?sku=pen";
    connection.reply(known ? 200 : 404, known ? R"({"sku":"pen","qty":3,"price":2})" : "{}",
                     {{"Content-Type", "application/json"}});
  });
  std::ofstream(configs_ / "stock.yaml")
      << "name: stock\ninterfaces:\n  stock:\n    method: GET\n    route: /stock\n"
         "    actions:\n"
         "      - name: Fetch\n        hide_metrics: true\n"
         "        http:\n          url: " << stock.url("/stock") << "?sku=a|params::sku|\n"
         "        post_transforms:\n"
         "          - extract_value: .body\n"
         "          - math: {expressions: {value: target.qty * target.price}}\n"
         "        assert:\n          http_code_on_error: 409\n          tests:\n"
         "            - {pointer: /body/qty, is_equal_to: 3}\n";
  const int port = free_server_port();
  Process server(server_args(port), dir_.path());
  ASSERT_TRUE(wait_until_live(server, port)) << server.err();

  auto known = http_request(port, "GET", "/stock?sku=pen");
  EXPECT_EQ(known.status, 200) << known.body;
  EXPECT_NE(known.body.find(R"("value":6)"), std::string::npos) << known.body;
  auto unknown = http_request(port, "GET", "/stock?sku=cup");
  EXPECT_GE(unknown.status, 400) << unknown.body;
  server.signal(SIGINT);
  EXPECT_EQ(server.wait(), 0) << server.err();
}

// A request names a variable, an environment variable or a filter step with its data, escaped
// in every way the engine unescapes: nothing of a trusted value reaches the answer or the log,
// and whether a guess is right changes nothing. A failing step on a variable names the variable.
TEST_F(ServerRun, RequestsNeverReadTrustedValues) {
  const std::string secret = "VarApiKey_SECRET_9f3a";
  const std::string env_secret = "EnvSecret_77c1";
  std::ofstream(configs_ / "trusted.yaml") << "name: trusted\nglobal:\n  variables:\n    api_key: "
                                            << secret << "\n" << R"(interfaces:
  spell:
    method: POST
    route: /spell
    actions:
      - {name: Echo, hide_metrics: true, json_output: {v: "got a|a|body::name||"}}
  number:
    method: GET
    route: /number
    actions:
      - {name: N, hide_metrics: true, json_output: {v: "a|var::api_key->to_number|"}}
)";
  const int port = free_server_port();
  Process server(server_args(port), dir_.path(), {{"CORVANE_TRUSTED_ENV", env_secret}});
  ASSERT_TRUE(wait_until_live(server, port)) << server.err();

  auto spell = [&](const std::string& body) {
    return http_request(port, "POST", "/spell", body).body;
  };
  const std::vector<std::string> attacks = {
      R"j({"name":"a\\|var::api_key\\|"})j",
      R"j({"name":"a\\\\|var::api_key\\\\|"})j",
      R"j({"name":"a\\|env::CORVANE_TRUSTED_ENV\\|"})j",
      R"j({"name":"var::api_key"})j",
      R"j({"name":"json_esc(env::CORVANE_TRUSTED_ENV)"})j",
      R"j({"name":"body::x->upcase_everything"})j",
  };
  for (const auto& body : attacks) {
    const auto answer = spell(body);
    EXPECT_EQ(answer.find(secret), std::string::npos) << body << " -> " << answer;
    EXPECT_EQ(answer.find(env_secret), std::string::npos) << body << " -> " << answer;
    EXPECT_EQ(answer.find("Unknown filter"), std::string::npos) << body << " -> " << answer;
  }
  // The path step of a request-spelled reference would tell a right guess from a wrong one.
  const auto right = spell(R"j({"name":"body::y->path(a\\|var::api_key\\|)","y":{")j" +
                           secret + R"j(":"hit"}})j");
  const auto wrong =
      spell(R"j({"name":"body::y->path(a\\|var::api_key\\|)","y":{"guess":"hit"}})j");
  EXPECT_EQ(right, wrong);
  EXPECT_EQ(right.find("hit"), std::string::npos) << right;
  // Request data still names request data.
  EXPECT_EQ(spell(R"({"name":"body::who","who":"ada"})"),
            R"({"data":{"Echo":{"data":{"v":"got ada"}}}})");

  auto number = http_request(port, "GET", "/number");
  EXPECT_EQ(number.status, 500) << number.body;
  EXPECT_EQ(number.body.find(secret), std::string::npos) << number.body;
  EXPECT_NE(number.body.find("Cannot convert 'var::api_key' to number"), std::string::npos)
      << number.body;

  server.signal(SIGINT);
  EXPECT_EQ(server.wait(), 0) << server.err();
  EXPECT_EQ(server.err().find(secret), std::string::npos) << server.err();
  EXPECT_EQ(server.err().find(env_secret), std::string::npos) << server.err();
}

// A keep-alive client connection to the server under test, written and read with plain sockets.
class ClientConnection {
 public:
  explicit ClientConnection(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~ClientConnection() { ::close(fd_); }
  bool connected() const { return connected_; }
  void send(const std::string& request) {
    ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL);
  }
  // What arrives until the server closes the connection (or `limit` passes without a byte).
  std::string read_to_end(std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::string raw;
    char buffer[4096];
    pollfd ready{fd_, POLLIN, 0};
    while (::poll(&ready, 1, static_cast<int>(limit.count() * 1000)) > 0) {
      const auto n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) {
        closed_ = true;
        break;
      }
      raw.append(buffer, static_cast<std::size_t>(n));
    }
    return raw;
  }
  // One whole answer with a Content-Length, leaving the connection open.
  std::string read_answer() {
    std::string raw;
    char buffer[4096];
    while (true) {
      const auto split = raw.find("\r\n\r\n");
      if (split != std::string::npos) {
        const auto at = raw.find("Content-Length: ");
        const std::size_t length = at == std::string::npos ? 0 : std::stoul(raw.substr(at + 16));
        if (raw.size() >= split + 4 + length) return raw;
      }
      const auto n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return raw;
      raw.append(buffer, static_cast<std::size_t>(n));
    }
  }
  bool closed_by_server() const { return closed_; }

 private:
  int fd_;
  bool connected_ = false;
  bool closed_ = false;
};

// Ctrl-C (and SIGTERM) while a request is being answered: the server closes the idle keep-alive
// connection at once and takes no new request, but still answers the one in flight, telling its
// client that the connection ends, and exports that request's span (queued until then) before it
// ends with status 0.
TEST_F(ServerRun, StopsAfterAnsweringTheRequestInFlight) {
  for (int signal_number : {SIGINT, SIGTERM}) {
    telemetry::testing::FakeCollector collector;
    std::promise<void> arrived, release;
    auto released = release.get_future().share();
    FakeServer upstream([&](const SeenRequest&, Connection& connection) {
      arrived.set_value();
      released.wait_for(std::chrono::seconds(60));
      connection.reply(200, R"({"slow":"answered"})", {{"Content-Type", "application/json"}});
    });
    std::ofstream(configs_ / "slow.yaml")
        << "name: slow\ninterfaces:\n  slow:\n    method: GET\n    route: /slow\n"
           "    actions:\n      - name: Fetch\n        hide_metrics: true\n"
           "        http:\n          url: " << upstream.url("/slow") << "\n";
    const int port = free_server_port();
    auto args = server_args(port);
    args.insert(args.end(), {"--otel-endpoint", collector.url("/v1/traces")});
    Process server(args, dir_.path(), {{"OTEL_BSP_SCHEDULE_DELAY", "3600000"}});
    ASSERT_TRUE(wait_until_live(server, port)) << server.err();

    ClientConnection idle(port);
    idle.send("GET /livez HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    ASSERT_NE(idle.read_answer().find("200 OK"), std::string::npos);
    auto slow = std::async(std::launch::async, [port] {
      ClientConnection client(port);
      client.send("GET /slow HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
      return client.read_to_end(std::chrono::seconds(60));
    });
    ASSERT_EQ(arrived.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);

    server.signal(signal_number);
    EXPECT_EQ(idle.read_to_end(), "");
    EXPECT_TRUE(idle.closed_by_server()) << signal_number;
    EXPECT_EQ(http_request(port, "GET", "/livez").status, 0) << signal_number;
    EXPECT_TRUE(server.running()) << "ended with a request in flight: " << server.err();

    release.set_value();
    const std::string answer = slow.get();
    EXPECT_EQ(answer.substr(0, 15), "HTTP/1.1 200 OK") << answer;
    EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << answer;
    EXPECT_NE(answer.find(R"({"slow":"answered"})"), std::string::npos) << answer;
    EXPECT_EQ(server.wait(), 0) << server.err();
    bool exported = false;
    for (const auto& request : collector.received()) {
      exported |= request.body.find("/slow") != std::string::npos;
    }
    EXPECT_TRUE(exported) << "no span of the answered request reached the collector";
  }
}

// The spans of an OTLP export request: every span of every scope of every resource.
std::size_t spans_in(const std::string& body) {
  using telemetry::testing::all;
  using telemetry::testing::decode;
  std::size_t count = 0;
  for (const auto& resource : all(decode(body), 1)) {
    for (const auto& scope : all(decode(resource.bytes), 2)) {
      count += all(decode(scope.bytes), 2).size();
    }
  }
  return count;
}

// --otel-endpoint is the whole traces URL, used as it is: a traces path is posted to as given,
// and a base address posts to "/", whose 404 is logged with the spans it cost. The spans are
// those of a served request, sent when Ctrl-C flushes the queue.
TEST_F(ServerRun, TheOtelEndpointIsTheWholeTracesUrl) {
  struct Case {
    const char* path;  // appended to the collector's address to give the endpoint
    int answered;
    const char* posted_to;
  };
  for (const Case& c : {Case{"/v1/traces", 200, "/v1/traces"}, Case{"", 404, "/"}}) {
    SCOPED_TRACE(std::string("endpoint path \"") + c.path + "\"");
    telemetry::testing::FakeCollector collector(c.answered);
    const std::string endpoint = collector.url(c.path);
    const int port = free_server_port();
    auto args = server_args(port);
    args.insert(args.end(), {"--otel-endpoint", endpoint});
    Process server(args, dir_.path(), {{"OTEL_BSP_SCHEDULE_DELAY", "3600000"}});
    ASSERT_TRUE(wait_until_live(server, port)) << server.err();
    ASSERT_EQ(http_request(port, "GET", "/greet?who=ada").status, 200);
    server.signal(SIGINT);
    ASSERT_EQ(server.wait(), 0) << server.err();

    const auto requests = collector.received();
    ASSERT_FALSE(requests.empty()) << server.err();
    std::size_t posted = 0;
    for (const auto& request : requests) {
      EXPECT_EQ(request.method, "POST");
      EXPECT_EQ(request.target, c.posted_to);
      EXPECT_EQ(request.headers.at("content-type"), "application/x-protobuf");
      posted += spans_in(request.body);
    }
    EXPECT_GT(posted, 0u);
    const auto failures = events_named(server.err(), "span export failed");
    if (c.answered == 200) {
      EXPECT_TRUE(failures.empty()) << server.err();
      continue;
    }
    ASSERT_EQ(failures.size(), requests.size()) << server.err();
    std::uint64_t lost = 0;
    for (const auto& failure : failures) {
      EXPECT_EQ(failure.at("level"), "ERROR");
      EXPECT_EQ(failure.at("target"), "corvane_telemetry::batch");
      const auto& fields = failure.at("fields").as_object();
      EXPECT_EQ(std::string(fields.at("error").as_string()),
                "the collector at " + endpoint + " answered HTTP 404");
      lost += fields.at("spans").to_number<std::uint64_t>();
    }
    EXPECT_EQ(lost, posted);
  }
}

// A tool whose one statement the fast path answers as rows written straight into the route's
// reply: over MCP the same run gives its data, not an empty result.
TEST_F(ServerRun, McpToolsOfAOneQueryInterfaceGetTheirRows) {
  std::ofstream(configs_ / "rows.yaml") << "name: rows\nglobal:\n  databases:\n    db:\n"
                                           "      driver: sqlite\n      conn_string: \""
                                        << (dir_.path() / "rows.db").string()
                                        << "\"\ninterfaces:\n  numbers:\n    method: GET\n"
                                           "    route: /numbers\n    mcp: {enabled: true}\n"
                                           "    actions:\n      - name: Rows\n"
                                           "        hide_metrics: true\n        database: db\n"
                                           "        query: SELECT 1 AS n UNION ALL SELECT 2\n";
  const int port = free_server_port();
  Process server(server_args(port), dir_.path(), {{"CX_FASTPATH", "1"}});
  ASSERT_TRUE(wait_until_live(server, port)) << server.err();
  const auto route = http_request(port, "GET", "/numbers");
  EXPECT_EQ(route.body, R"({"data":{"Rows":{"data":[{"n":1},{"n":2}]}}})");
  const auto call = http_request(
      port, "POST", "/mcp",
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"numbers"}})");
  EXPECT_EQ(call.status, 200) << call.body;
  EXPECT_NE(call.body.find(R"([{\"n\":1},{\"n\":2}])"), std::string::npos) << call.body;
  server.signal(SIGINT);
  EXPECT_EQ(server.wait(), 0) << server.err();
}

// A tool's input schema says what its checks compare: a value compared with a number is a
// number, and an interface's `accepts` schema is what the tool takes; a call with the listed
// types passes those checks.
TEST_F(ServerRun, McpToolsListTheInputTheirChecksAccept) {
  std::ofstream(configs_ / "tools.yaml") << R"(name: tools
interfaces:
  quote:
    method: POST
    mcp: {enabled: true}
    actions:
      - name: Check
        hide_metrics: true
        input: a|body|
        assert:
          tests:
            - {value: qty, is_greater_than: 0, is_less_than_or_equal_to: 100}
            - {value: sku, is_not_empty: true}
            - {value: note, data_type: String, is_less_than: 11}
  priced:
    method: POST
    mcp: {enabled: true}
    accepts: {schema: {type: object, properties: {sku: {type: string}}, required: [sku]}}
    actions:
      - name: Check
        hide_metrics: true
        input: a|body|
        assert: {tests: [{value: sku, is_not_empty: true}]}
)";
  const int port = free_server_port();
  Process server(server_args(port), dir_.path());
  ASSERT_TRUE(wait_until_live(server, port)) << server.err();
  const auto listed = http_request(port, "POST", "/mcp",
                                   R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  EXPECT_NE(listed.body.find(
                R"("name":"quote","description":"","inputSchema":{"type":"object","properties":{)"
                R"("qty":{"type":"number","exclusiveMinimum":0,"maximum":100},)"
                R"("sku":{"type":"string","minLength":1},)"
                R"("note":{"type":"string","maxLength":10}},"required":["qty","sku","note"]}})"),
            std::string::npos)
      << listed.body;
  EXPECT_NE(listed.body.find(R"("name":"priced","description":"","inputSchema":{"type":"object",)"
                             R"("properties":{"sku":{"type":"string"}},"required":["sku"]}})"),
            std::string::npos)
      << listed.body;
  const auto call = http_request(
      port, "POST", "/mcp",
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"quote",)"
      R"("arguments":{"qty":3,"sku":"pen","note":"gift"}}})");
  EXPECT_NE(call.body.find(R"("isError":false)"), std::string::npos) << call.body;
  server.signal(SIGINT);
  EXPECT_EQ(server.wait(), 0) << server.err();
}

// A taken API port ends the start with one ERROR naming the address and the setting to change,
// and no metrics listener is left serving; a taken metrics port is told at ERROR and the API
// serves on without it.
TEST_F(ServerRun, TakenPortEndsWithStatusOne) {
  PortHolder taken;
  const std::string address = "127.0.0.1:" + std::to_string(taken.port());
  {
    Process server(server_args(taken.port(), "off"), dir_.path());
    EXPECT_EQ(server.wait(), 1);
    const auto failed = events_named(
        server.err(), "cannot start: " + address +
                          " is already in use. Something else is listening there -- stop it, or "
                          "start with a different --address/--port.");
    ASSERT_EQ(failed.size(), 1u) << server.err();
    EXPECT_EQ(failed[0].at("level"), "ERROR");
    EXPECT_TRUE(events_named(server.err(), "serving Prometheus /metrics").empty()) << server.err();
  }
  const int port = free_server_port();
  Process server(server_args(port, address), dir_.path());
  ASSERT_TRUE(wait_until_live(server, port)) << server.err();
  EXPECT_EQ(http_request(port, "GET", "/livez").status, 200);
  server.signal(SIGINT);
  EXPECT_EQ(server.wait(), 0) << server.err();
  const auto failed = events_named(server.err(), "failed to bind metrics listener");
  ASSERT_EQ(failed.size(), 1u) << server.err();
  EXPECT_EQ(failed[0].at("level"), "ERROR");
  EXPECT_EQ(failed[0].at("fields").at("bind"), address.c_str());
}

}  // namespace
}  // namespace corvane::testing
