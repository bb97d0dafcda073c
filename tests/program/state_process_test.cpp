// State of a self-hosted node as its runs meet it through PostgreSQL: a schedule, a one-shot
// `corvane cli` run and a route of `corvane server` write and read the same records, whatever
// organization each trigger carries; a burst of deliveries each records its id in one set; and
// `only_new` whose id filter fails fails its action at every run, recording and passing nothing.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "process_support.hpp"
#include "support/service_env.hpp"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;

// A configuration of its own per run, so that runs of the suite never share records.
std::string shared_state_config(const std::string& name) {
  return "name: " + name + R"(
interfaces:
  tick:
    schedule: {cron: "* * * * *", enabled: true}
    actions:
      - name: Tick
        hide_metrics: true
        state: {set: {key: ticked, value: schedule}}
  from_cli:
    actions:
      - name: Cli
        hide_metrics: true
        state: {set: {key: written, value: cli}}
  read:
    method: GET
    route: /read
    actions:
      - name: Written
        hide_metrics: true
        state: {get: {key: written}}
      - name: Ticked
        hide_metrics: true
        state: {get: {key: ticked}}
      - name: Template
        hide_metrics: true
        json_output: {written: "a|state::written -> default('none')|"}
)";
}

TEST(SharedState, ScheduleCliAndRouteOfANodeShareTheirRecords) {
  REQUIRE_SERVICE_ENV(pg_url, "CORVANE_TEST_PG_URL", "postgres.sh");
  TempDir dir;
  const auto configs = dir.path() / "configs";
  std::filesystem::create_directory(configs);
  const std::string name =
      "shared_state_" + std::to_string(::getpid()) + "_" +
      std::to_string(std::chrono::system_clock::now().time_since_epoch().count());
  dir.write("configs/state.yaml", shared_state_config(name));
  const std::vector<std::pair<std::string, std::string>> env = {
      {"CORVANE__STATE_DATABASE_URL", pg_url}};

  Process cli({"cli", "--config-dir", configs.string(), "--interface", "from_cli", "--udp-port",
               "0"},
              dir.path(), env);
  ASSERT_EQ(cli.wait(), 0) << cli.err();

  const int port = free_server_port();
  Process server({"server", "--config-dir", configs.string(), "--address", "127.0.0.1", "--port",
                  std::to_string(port), "--udp-port", "0", "--metrics-address", "off"},
                 dir.path(), env);
  ASSERT_TRUE(wait_until_live(server, port)) << server.err();
  auto read = http_request(port, "GET", "/read");
  EXPECT_NE(read.body.find(R"("Written":{"data":{"value":"cli","version":1,"found":true}})"),
            std::string::npos)
      << read.body;
  EXPECT_NE(read.body.find(R"("Template":{"data":{"written":"cli"}})"), std::string::npos)
      << read.body;

  // The schedule runs at second 0 of the next minute.
  std::string ticked;
  for (int i = 0; i < 150; ++i) {
    ticked = http_request(port, "GET", "/read").body;
    if (ticked.find(R"("value":"schedule")") != std::string::npos) break;
    std::this_thread::sleep_for(500ms);
  }
  EXPECT_NE(ticked.find(R"("Ticked":{"data":{"value":"schedule","version":1,"found":true}})"),
            std::string::npos)
      << ticked << server.err();
  EXPECT_EQ(server.err().find("in-memory backend"), std::string::npos) << server.err();
  server.signal(SIGINT);
  EXPECT_EQ(server.wait(), 0) << server.err();
}

// A node on the state database with the configuration `text`, named apart for each run.
class StateNode {
 public:
  StateNode(const std::string& pg_url, const std::string& text) {
    const auto configs = dir_.path() / "configs";
    std::filesystem::create_directory(configs);
    const std::string name =
        "state_node_" + std::to_string(::getpid()) + "_" +
        std::to_string(std::chrono::system_clock::now().time_since_epoch().count());
    dir_.write("configs/state.yaml", "name: " + name + "\n" + text);
    port_ = free_server_port();
    server_ = std::make_unique<Process>(
        std::vector<std::string>{"server", "--config-dir", configs.string(), "--address",
                                 "127.0.0.1", "--port", std::to_string(port_), "--udp-port", "0",
                                 "--metrics-address", "off"},
        dir_.path(), std::vector<std::pair<std::string, std::string>>{
                         {"CORVANE__STATE_DATABASE_URL", pg_url}});
  }
  ~StateNode() {
    if (server_->running()) server_->signal(SIGINT);
    server_->wait();
  }
  Process& server() { return *server_; }
  int port() const { return port_; }

 private:
  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<Process> server_;
};

constexpr const char* kDeliveries = R"(interfaces:
  delivery:
    method: POST
    route: /delivery
    actions:
      - name: Seen
        hide_metrics: true
        state: {seen: {key: deliveries, id: "a|body::id|"}}
  delivered:
    method: GET
    route: /delivered
    actions:
      - name: Ids
        hide_metrics: true
        state: {get: {key: deliveries}}
)";

// The answers of `count` deliveries posted all at once, the id of the i-th given by `id_of`.
template <typename IdOf>
std::vector<HttpAnswer> deliver_at_once(int port, int count, IdOf id_of) {
  std::vector<HttpAnswer> answers(static_cast<std::size_t>(count));
  std::vector<std::thread> senders;
  for (int i = 0; i < count; ++i) {
    senders.emplace_back([&, i] {
      answers[static_cast<std::size_t>(i)] =
          http_request(port, "POST", "/delivery", R"({"id":")" + id_of(i) + R"("})");
    });
  }
  for (auto& s : senders) s.join();
  return answers;
}

// Two hundred deliveries at once each record their id in the one set; deliveries of one id at
// once are told it is new exactly once.
TEST(SharedState, ABurstOfDeliveriesRecordsEveryId) {
  REQUIRE_SERVICE_ENV(pg_url, "CORVANE_TEST_PG_URL", "postgres.sh");
  StateNode node(pg_url, kDeliveries);
  ASSERT_TRUE(wait_until_live(node.server(), node.port())) << node.server().err();

  const auto distinct =
      deliver_at_once(node.port(), 200, [](int i) { return "evt-" + std::to_string(i); });
  for (const auto& a : distinct) {
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_NE(a.body.find(R"("was_new":true)"), std::string::npos) << a.body;
  }
  auto stored = http_request(node.port(), "GET", "/delivered");
  const auto value = boost::json::parse(stored.body).at_pointer("/data/Ids/data/value");
  ASSERT_TRUE(value.is_array()) << stored.body;
  std::vector<std::string> ids;
  for (const auto& id : value.as_array()) ids.emplace_back(id.as_string());
  std::sort(ids.begin(), ids.end());
  std::vector<std::string> expected;
  for (int i = 0; i < 200; ++i) expected.push_back("evt-" + std::to_string(i));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(ids, expected);

  const auto same = deliver_at_once(node.port(), 40, [](int) { return std::string("evt-same"); });
  int fresh = 0;
  int repeated = 0;
  for (const auto& a : same) {
    EXPECT_EQ(a.status, 200) << a.body;
    fresh += a.body.find(R"("was_new":true)") != std::string::npos ? 1 : 0;
    repeated += a.body.find(R"("was_new":false)") != std::string::npos ? 1 : 0;
  }
  EXPECT_EQ(fresh, 1);
  EXPECT_EQ(repeated, 39);
  EXPECT_EQ(node.server().err().find("CAS"), std::string::npos) << node.server().err();
}

constexpr const char* kPolls = R"(interfaces:
  broken:
    method: GET
    route: /poll/broken
    actions:
      - name: Fresh
        hide_metrics: true
        json_output: [{id: 1}, {id: 2}]
        only_new: {id: ".id +", key: broken}
  missing:
    method: GET
    route: /poll/missing
    actions:
      - name: Fresh
        hide_metrics: true
        json_output: [{id: 1}, {uid: 2}]
        only_new: {id: .id, key: missing}
  sound:
    method: GET
    route: /poll/sound
    actions:
      - name: Fresh
        hide_metrics: true
        json_output: [{id: 1}, {id: 2}]
        only_new: {id: .id, key: sound}
  sets:
    method: GET
    route: /sets
    actions:
      - name: Broken
        hide_metrics: true
        state: {get: {key: broken}}
      - name: Missing
        hide_metrics: true
        state: {get: {key: missing}}
      - name: Sound
        hide_metrics: true
        state: {get: {key: sound}}
)";

// A poll whose id filter does not compile, or gives a record no identity, fails at every run and
// hands on no record; nothing is recorded in its set. A sound filter passes each record once.
TEST(SharedState, OnlyNewWithAFailingIdFilterFailsEveryRun) {
  REQUIRE_SERVICE_ENV(pg_url, "CORVANE_TEST_PG_URL", "postgres.sh");
  StateNode node(pg_url, kPolls);
  ASSERT_TRUE(wait_until_live(node.server(), node.port())) << node.server().err();
  struct Case {
    const char* route;
    const char* error;
  };
  const Case cases[] = {
      {"/poll/broken", "only_new: the id filter `.id +` failed on the record at index 0: "},
      {"/poll/missing",
       "only_new: the id filter `.id` gave null for the record at index 1, which is no identity"},
  };
  for (const auto& c : cases) {
    for (int run = 0; run < 2; ++run) {
      auto answer = http_request(node.port(), "GET", c.route);
      EXPECT_EQ(answer.status, 500) << c.route << " " << answer.body;
      EXPECT_NE(answer.body.find(c.error), std::string::npos) << c.route << " " << answer.body;
      EXPECT_EQ(answer.body.find(R"({"id":1})"), std::string::npos) << c.route << " " << answer.body;
    }
  }
  auto first = http_request(node.port(), "GET", "/poll/sound");
  EXPECT_EQ(first.status, 200) << first.body;
  EXPECT_NE(first.body.find(R"("data":[{"id":1},{"id":2}])"), std::string::npos) << first.body;
  auto again = http_request(node.port(), "GET", "/poll/sound");
  EXPECT_EQ(again.body.find(R"({"id":1})"), std::string::npos) << again.body;

  auto sets = http_request(node.port(), "GET", "/sets");
  EXPECT_NE(sets.body.find(R"("Broken":{"data":{"value":null,"version":0,"found":false}})"),
            std::string::npos)
      << sets.body;
  EXPECT_NE(sets.body.find(R"("Missing":{"data":{"value":null,"version":0,"found":false}})"),
            std::string::npos)
      << sets.body;
  EXPECT_NE(sets.body.find(R"("Sound":{"data":{"value":["1","2"],"version":1,"found":true}})"),
            std::string::npos)
      << sets.body;
}

}  // namespace
}  // namespace corvane::testing
