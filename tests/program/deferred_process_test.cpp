// Suspended runs through the real server: `corvane server` with CORVANE__DATABASE_URL creates the
// run store, a callback wait answers 202, the resume route answers as it should, and a parked run
// survives kill -9: after a restart the callback is taken and the node that took it resumes the
// run at once, with the posted body as the waiting action's output. The stored run keeps none of
// the request's credentials; a row an older node stored with them still resumes. A stop by SIGTERM
// waits for the early-answered runs in flight up to its bound and cuts the rest: the cut is
// logged, its command gone, its delivery id given back so that the sender's retry runs.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/json.hpp>

#include "deferred/pg_database.hpp"
#include "deferred/run_store.hpp"
#include "process_support.hpp"
#include "support/child_processes.hpp"
#include "support/pg_service.hpp"
#include "support/whole_file.hpp"

namespace corvane::testing {
namespace {

constexpr const char* kApprovals = R"(name: approvals
interfaces:
  request_approval:
    method: POST
    route: /approvals
    actions:
      - name: Request
        hide_metrics: true
        input: a|body::order|
      - name: Approve
        depends_on: [Request]
        hide_metrics: true
        wait_for_callback: {token: a|body::token|, timeout: 1h}
      - name: Done
        depends_on: [Approve]
        hide_metrics: true
        input: a|Approve|
      - name: Keep
        depends_on: [Done]
        hide_metrics: true
        state:
          set:
            key: approval_outcome
            value:
              done: a|Done|
              request: a|Request|
              source: a|headers::x-order-source -> default('none')|
              authorization: a|headers::authorization|
  approval_outcome:
    method: GET
    route: /approvals/outcome
    actions:
      - name: Outcome
        hide_metrics: true
        state:
          get: {key: approval_outcome}
)";

constexpr const char* kNilOrg = "00000000-0000-0000-0000-000000000000";

TEST(DeferredServer, AParkedRunSurvivesKillAndResumesWithItsCallback) {
  REQUIRE_PG_URL(url);
  auto runtime = std::move(*core::Runtime::create({.worker_threads = 2}));
  const std::string database = deferred::testing::private_database_url(*runtime, url, "killed");
  ASSERT_FALSE(database.empty());
  TempDir dir;
  auto configs = dir.path() / "configs";
  std::filesystem::create_directory(configs);
  const auto config_file = dir.write("configs/approvals.yaml", kApprovals);
  const std::vector<std::pair<std::string, std::string>> env = {
      {"CORVANE__DATABASE_URL", database}};
  auto args = [&](int port) {
    return std::vector<std::string>{"server", "--config-dir", configs.string(), "--address",
                                    "127.0.0.1", "--port", std::to_string(port),
                                    "--metrics-address", "off"};
  };

  PortHolder first_port;
  first_port.release();
  auto server = std::make_unique<Process>(args(first_port.port()), dir.path(), env);
  ASSERT_TRUE(wait_until_live(*server, first_port.port())) << server->err();
  const HeaderLines credentials = {{"Authorization", "Bearer secret-bearer-7"},
                                   {"Cookie", "session=secret-cookie-7"},
                                   {"X-Api-Key", "secret-key-7"},
                                   {"X-Order-Source", "kiosk"}};
  auto parked = http_request(first_port.port(), "POST", "/approvals",
                             R"({"order":{"id":7},"token":"tok-approve-1"})", "application/json",
                             std::nullopt, credentials);
  ASSERT_EQ(parked.status, 202) << parked.body;
  auto answer = boost::json::parse(parked.body);
  EXPECT_EQ(answer.at("data").at("deferred"), true);
  EXPECT_EQ(answer.at("data").at("resume_in_secs"), 3600);

  const std::string path = std::string("/_cx/resume/") + kNilOrg + "/tok-approve-1";
  EXPECT_EQ(http_request(first_port.port(), "GET", path).status, 405);
  auto elsewhere = http_request(first_port.port(), "POST",
                                "/_cx/resume/11111111-1111-1111-1111-111111111111/tok-approve-1",
                                "{}");
  EXPECT_EQ(elsewhere.status, 404);
  EXPECT_EQ(elsewhere.body, R"({"error":"no run is waiting on that token"})");

  // kill -9: nothing of the process is left to clean up, the row stays.
  server->signal(SIGKILL);
  server->wait();
  EXPECT_EQ(server->err().find("tok-approve-1"), std::string::npos) << server->err();
  server.reset();

  auto pool = core::block_on(*runtime, postgres::pg_pool_from_url(database));
  ASSERT_TRUE(pool) << pool.error();
  auto row = core::block_on(
      *runtime, postgres::pg_query_json(*pool,
                                        "SELECT org_uuid, interface_name, callback_token, "
                                        "callback_body, payload->>'callback_token' AS "
                                        "payload_token, payload, payload::text AS payload_text "
                                        "FROM cx_deferred_runs",
                                        {}));
  ASSERT_TRUE(row) << row.error();
  ASSERT_EQ(row->size(), 1u);
  const auto& stored = row->at(0).as_object();
  EXPECT_EQ(stored.at("org_uuid"), kNilOrg);
  EXPECT_EQ(stored.at("interface_name"), "request_approval");
  // The token is kept only as its digest, in the column and in the payload's member.
  const boost::json::value digest(deferred::callback_token_digest("tok-approve-1"));
  EXPECT_EQ(stored.at("callback_token"), digest);
  EXPECT_EQ(stored.at("payload_token"), digest);
  EXPECT_TRUE(stored.at("callback_body").is_null());
  // The credentials are left out of the stored request; its other headers are kept.
  const auto payload_text = std::string(stored.at("payload_text").as_string());
  for (const char* secret : {"secret-bearer-7", "secret-cookie-7", "secret-key-7"}) {
    EXPECT_EQ(payload_text.find(secret), std::string::npos) << payload_text;
  }
  const auto& headers = stored.at("payload").at("input").at("headers").as_object();
  EXPECT_EQ(headers.at("x-order-source"), "kiosk") << payload_text;
  for (const char* name : {"authorization", "cookie", "x-api-key"}) {
    EXPECT_FALSE(headers.contains(name)) << payload_text;
  }
  auto older = stored.at("payload").as_object();

  PortHolder second_port;
  second_port.release();
  Process restarted(args(second_port.port()), dir.path(), env);
  ASSERT_TRUE(wait_until_live(restarted, second_port.port())) << restarted.err();
  auto resumed = http_request(second_port.port(), "POST", path, R"({"approved":true})");
  EXPECT_EQ(resumed.status, 202) << resumed.body;
  EXPECT_EQ(resumed.body, R"({"resumed":true})");
  auto again = http_request(second_port.port(), "POST", path, R"({"approved":false})");
  EXPECT_EQ(again.status, 404);

  // The node that took the callback claims the run and finishes it: the posted body is the
  // waiting action's output, the request's data is as it was parked, and the row is gone.
  std::string outcome;
  for (int i = 0; i < 1200; ++i) {
    outcome = http_request(second_port.port(), "GET", "/approvals/outcome").body;
    if (outcome.find(R"("done":{"approved":true})") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_NE(outcome.find(R"("done":{"approved":true},"request":{"id":7},"source":"kiosk",)"
                        R"("authorization":null)"),
            std::string::npos)
      << outcome << restarted.err();
  // The row goes once the run has ended, a moment after its last action.
  std::size_t left = 1;
  for (int i = 0; i < 1200 && left != 0; ++i) {
    auto rows = core::block_on(
        *runtime, postgres::pg_query_json(*pool, "SELECT run_uuid FROM cx_deferred_runs", {}));
    ASSERT_TRUE(rows) << rows.error();
    left = rows->size();
    if (left != 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(left, 0u) << restarted.err();

  // A row an older node stored keeps the credentials in the clear: it still resumes, with them.
  older["run_uuid"] = "7d0c4e52-3f7a-4b8e-9a61-2c5d8e9f0a13";
  older["callback_token"] = deferred::callback_token_digest("tok-older-row");
  older["input"].as_object()["headers"].as_object()["authorization"] = "Bearer older-row";
  auto inserted = core::block_on(
      *runtime, postgres::pg_execute(
                    *pool,
                    "INSERT INTO cx_deferred_runs (run_uuid, org_uuid, environment, config_name, "
                    "interface_name, resume_at, payload, callback_token) VALUES ($1, $2, "
                    "'production', 'approvals', 'request_approval', now() + interval '1 hour', "
                    "$3::jsonb, $4)",
                    {older.at("run_uuid"), boost::json::value(kNilOrg),
                     boost::json::value(boost::json::serialize(older)),
                     older.at("callback_token")}));
  ASSERT_TRUE(inserted) << inserted.error();
  const std::string older_path = std::string("/_cx/resume/") + kNilOrg + "/tok-older-row";
  EXPECT_EQ(http_request(second_port.port(), "POST", older_path, R"({"approved":"older"})").status,
            202);
  for (int i = 0; i < 1200; ++i) {
    outcome = http_request(second_port.port(), "GET", "/approvals/outcome").body;
    if (outcome.find(R"("approved":"older")") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_NE(outcome.find(R"("authorization":"Bearer older-row")"), std::string::npos)
      << outcome << restarted.err();
  restarted.signal(SIGINT);
  EXPECT_EQ(restarted.wait(), 0) << restarted.err();
}

// The node that takes the callback goes on with the run at once: the resumer's periodic pass,
// every 30 seconds from its start, has not come round again when the run's outcome is there.
TEST(DeferredServer, TheNodeThatTakesTheCallbackResumesAtOnce) {
  REQUIRE_PG_URL(url);
  auto runtime = std::move(*core::Runtime::create({.worker_threads = 2}));
  const std::string database = deferred::testing::private_database_url(*runtime, url, "woken");
  ASSERT_FALSE(database.empty());
  TempDir dir;
  auto configs = dir.path() / "configs";
  std::filesystem::create_directory(configs);
  dir.write("configs/approvals.yaml", kApprovals);
  PortHolder held;
  held.release();
  const int port = held.port();
  Process server({"server", "--config-dir", configs.string(), "--address", "127.0.0.1", "--port",
                  std::to_string(port), "--metrics-address", "off"},
                 dir.path(), {{"CORVANE__DATABASE_URL", database}});
  ASSERT_TRUE(wait_until_live(server, port)) << server.err();
  auto parked = http_request(port, "POST", "/approvals", R"({"order":{"id":8},"token":"tok-woken"})");
  ASSERT_EQ(parked.status, 202) << parked.body;
  auto resumed = http_request(port, "POST", std::string("/_cx/resume/") + kNilOrg + "/tok-woken",
                              R"({"approved":"at once"})");
  ASSERT_EQ(resumed.status, 202) << resumed.body;
  const auto asked = std::chrono::steady_clock::now();
  std::string last;
  while (std::chrono::steady_clock::now() - asked < std::chrono::seconds(20)) {
    last = http_request(port, "GET", "/approvals/outcome").body;
    if (last.find(R"("approved":"at once")") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_NE(last.find(R"("approved":"at once")"), std::string::npos) << last << server.err();
  server.signal(SIGINT);
  EXPECT_EQ(server.wait(), 0) << server.err();
}

TEST(DeferredServer, WithoutAStoreTheResumeRouteAnswers503) {
  TempDir dir;
  auto configs = dir.path() / "configs";
  std::filesystem::create_directory(configs);
  dir.write("configs/approvals.yaml", kApprovals);
  PortHolder port;
  port.release();
  Process server({"server", "--config-dir", configs.string(), "--address", "127.0.0.1", "--port",
                  std::to_string(port.port()), "--metrics-address", "off"},
                 dir.path(), {{"CORVANE__DATABASE_URL", ""}});
  ASSERT_TRUE(wait_until_live(server, port.port())) << server.err();
  auto reply = http_request(port.port(), "POST", std::string("/_cx/resume/") + kNilOrg + "/t", "{}");
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(reply.body,
            R"({"error":"this engine has no durable run store, so no run can be waiting"})");
  // Without a store the callback wait itself fails.
  auto refused = http_request(port.port(), "POST", "/approvals", R"({"order":1,"token":"t"})");
  EXPECT_NE(refused.body.find("wait_for_callback needs a durable run store"), std::string::npos)
      << refused.body;
  server.signal(SIGINT);
  EXPECT_EQ(server.wait(), 0) << server.err();
}

// `corvane server` serving one early-answering interface, POST /slow, whose run waits 3 s, with
// `setting` set to `value`.
struct EarlyAnswers {
  EarlyAnswers(const std::string& setting, const std::string& value) {
    auto configs = dir.path() / "configs";
    std::filesystem::create_directory(configs);
    dir.write("configs/slow.yaml", R"(name: slow
interfaces:
  slow:
    method: POST
    respond: early
    actions:
      - name: Wait
        delay: 3s
)");
    PortHolder held;
    held.release();
    port = held.port();
    server.emplace(std::vector<std::string>{"server", "--config-dir", configs.string(), "--address",
                                            "127.0.0.1", "--port", std::to_string(port),
                                            "--metrics-address", "off"},
                   dir.path(),
                   std::vector<std::pair<std::string, std::string>>{
                       {setting, value}, {"CORVANE__DATABASE_URL", ""}});
  }
  TempDir dir;
  int port = 0;
  std::optional<Process> server;
};

TEST(DeferredServer, EarlyAnswersAreCappedPerOrganisation) {
  EarlyAnswers node("CORVANE__MAX_DETACHED_RUNS", "2");
  ASSERT_TRUE(wait_until_live(*node.server, node.port)) << node.server->err();
  std::vector<int> statuses;
  std::string refusal;
  for (int i = 0; i < 3; ++i) {
    auto reply = http_request(node.port, "POST", "/slow", "{}");
    statuses.push_back(reply.status);
    if (reply.status == 429) refusal = reply.body;
  }
  EXPECT_EQ(statuses, (std::vector<int>{202, 202, 429}));
  EXPECT_EQ(refusal,
            R"({"accepted":false,"error":"organisation is at its limit of 2 concurrent respond: )"
            R"(early runs; retry when one finishes, or raise CORVANE__MAX_DETACHED_RUNS"})");
  node.server->signal(SIGINT);
  EXPECT_EQ(node.server->wait(), 0) << node.server->err();
}

// A cap of 0 is no cap left: every early answer is refused with 429, whichever cap it is.
TEST(DeferredServer, ZeroCapsRefuseEveryEarlyAnswer) {
  const std::pair<const char*, const char*> cases[] = {
      {"CORVANE__MAX_DETACHED_RUNS",
       R"({"accepted":false,"error":"organisation is at its limit of 0 concurrent respond: )"
       R"(early runs; retry when one finishes, or raise CORVANE__MAX_DETACHED_RUNS"})"},
      {"CORVANE__MAX_DETACHED_RUNS_GLOBAL",
       R"({"accepted":false,"error":"this node is at its limit of 0 concurrent respond: )"
       R"(early runs; retry shortly"})"},
  };
  for (const auto& [setting, refusal] : cases) {
    EarlyAnswers node(setting, "0");
    ASSERT_TRUE(wait_until_live(*node.server, node.port)) << node.server->err();
    auto reply = http_request(node.port, "POST", "/slow", "{}");
    EXPECT_EQ(reply.status, 429) << setting << ": " << reply.body;
    EXPECT_EQ(reply.body, refusal) << setting;
    EXPECT_NE(reply.head.find("\r\nretry-after: 1"), std::string::npos) << reply.head;
    node.server->signal(SIGINT);
    EXPECT_EQ(node.server->wait(), 0) << node.server->err();
  }
}

// A webhook answered early and de-duplicated by its delivery id: a new delivery runs work.sh,
// which notes its process id, sleeps `secs` and then writes its effect; a delivery seen before
// writes "duplicate". WORK is the directory of the script and its files.
constexpr const char* kHooks = R"(name: hooks
interfaces:
  delivery:
    method: POST
    route: /hooks
    respond: early
    actions:
      - name: Seen
        state:
          seen: {key: deliveries, id: a|headers::x-delivery-id|}
      - name: Work
        depends_on: [Seen]
        run_on_assertion:
          tests: [{action: Seen, value: was_new, is_equal_to: true}]
        command:
          run: sh WORK/work.sh a|headers::x-delivery-id| a|body::secs|
      - name: Duplicate
        depends_on: [Seen]
        run_on_assertion:
          tests: [{action: Seen, value: was_new, is_equal_to: false}]
        command:
          run: sh WORK/duplicate.sh a|headers::x-delivery-id|
)";

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// SIGTERM while two deliveries run: the one that ends within the bound (1 s of 3) writes its
// effect before the process exits; the other is cut with a WARN naming its interface and request
// id, its command's process group is gone, and the process ends with status 0. A node started
// again takes the sender's retry of the cut delivery as new and runs it, while a retry of the
// finished one is still a duplicate.
TEST(DeferredServer, SigtermWaitsForEarlyRunsThenCutsTheRestAndGivesBackTheirDeliveries) {
  REQUIRE_PG_URL(url);
  auto runtime = std::move(*core::Runtime::create({.worker_threads = 2}));
  const std::string database = deferred::testing::private_database_url(*runtime, url, "stopped");
  ASSERT_FALSE(database.empty());
  TempDir dir;
  const std::string work = dir.path().string();
  dir.write("work.sh", "echo $$ > \"$(dirname \"$0\")/pid-$1\"\nsleep \"$2\"\n"
                       "echo \"$1\" >> \"$(dirname \"$0\")/effects\"\n");
  dir.write("duplicate.sh", "echo \"duplicate $1\" >> \"$(dirname \"$0\")/effects\"\n");
  auto configs = dir.path() / "configs";
  std::filesystem::create_directory(configs);
  dir.write("configs/hooks.yaml", replaced(kHooks, "WORK", work));
  const std::vector<std::pair<std::string, std::string>> env = {
      {"CORVANE__STATE_DATABASE_URL", database},
      {"CORVANE__DATABASE_URL", ""},
      {"CORVANE__DETACHED_STOP_TIMEOUT_SECS", "3"}};
  auto start = [&](int& port) {
    PortHolder held;
    held.release();
    port = held.port();
    return std::make_unique<Process>(
        std::vector<std::string>{"server", "--config-dir", configs.string(), "--address",
                                 "127.0.0.1", "--port", std::to_string(port), "--metrics-address",
                                 "off"},
        dir.path(), env);
  };
  const auto deliver = [](int port, const std::string& id, int secs) {
    return http_request(port, "POST", "/hooks", "{\"secs\":" + std::to_string(secs) + "}",
                        "application/json", std::nullopt, {{"X-Delivery-Id", id}});
  };
  const auto effects = [&] { return whole_file_text(dir.path() / "effects"); };
  const auto pid_of = [&](const std::string& id) {
    pid_t pid = 0;
    std::ifstream(dir.path() / ("pid-" + id)) >> pid;
    return pid;
  };

  int port = 0;
  auto server = start(port);
  ASSERT_TRUE(wait_until_live(*server, port)) << server->err();
  auto quick = deliver(port, "quick", 1);
  auto slow = deliver(port, "slow", 60);
  ASSERT_EQ(quick.status, 202) << quick.body;
  ASSERT_EQ(slow.status, 202) << slow.body;
  const std::string quick_id(boost::json::parse(quick.body).at("request_id").as_string());
  const std::string slow_id(boost::json::parse(slow.body).at("request_id").as_string());
  for (int i = 0; i < 1000 && (pid_of("quick") == 0 || pid_of("slow") == 0); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const pid_t slow_group = group_of(pid_of("slow"));
  ASSERT_GT(slow_group, 0) << server->err();
  ASSERT_FALSE(live_in_group(slow_group).empty());

  server->signal(SIGTERM);
  EXPECT_EQ(server->wait(std::chrono::seconds(60)), 0) << server->err();
  EXPECT_EQ(effects(), "quick\n") << server->err();
  const std::string log = server->err();
  std::vector<std::string> cut;
  for (std::istringstream lines(log); !lines.eof();) {
    std::string line;
    std::getline(lines, line);
    if (line.find("detached run cut at shut-down") != std::string::npos) cut.push_back(line);
  }
  ASSERT_EQ(cut.size(), 1u) << log;
  EXPECT_NE(cut[0].find(R"("level":"WARN")"), std::string::npos) << cut[0];
  EXPECT_NE(cut[0].find(R"("interface":"delivery")"), std::string::npos) << cut[0];
  EXPECT_NE(cut[0].find(R"("request_id":")" + slow_id + "\""), std::string::npos) << cut[0];
  EXPECT_EQ(cut[0].find(quick_id), std::string::npos) << cut[0];
  std::set<pid_t> left = live_in_group(slow_group);
  for (int i = 0; i < 200 && !left.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    left = live_in_group(slow_group);
  }
  EXPECT_TRUE(left.empty()) << "the cut command's processes are still running";
  server.reset();

  auto restarted = start(port);
  ASSERT_TRUE(wait_until_live(*restarted, port)) << restarted->err();
  EXPECT_EQ(deliver(port, "slow", 0).status, 202);
  EXPECT_EQ(deliver(port, "quick", 0).status, 202);
  std::string seen;
  for (int i = 0; i < 1000; ++i) {
    seen = effects();
    if (seen.find("slow\n") != std::string::npos &&
        seen.find("duplicate quick\n") != std::string::npos) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_NE(seen.find("slow\n"), std::string::npos) << seen << restarted->err();
  EXPECT_NE(seen.find("duplicate quick\n"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("duplicate slow"), std::string::npos) << seen;
  restarted->signal(SIGINT);
  EXPECT_EQ(restarted->wait(), 0) << restarted->err();
}

}  // namespace
}  // namespace corvane::testing
