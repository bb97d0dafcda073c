// Trace windows across two managed nodes on one host, each on port 8081 of its own loopback
// address (node A in this process on 127.0.0.1, node B this test program again on 127.0.0.2),
// sharing the test PostgreSQL; a `tailscale` first on PATH lists B as A's worker peer. Also: the
// stand-in tool's failure cases, the internal start endpoint's refusals, one peer's answers, and
// the reading of captured messages.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <thread>

#include <gtest/gtest.h>

#include "cache/global_cache.hpp"
#include "core/json_write.hpp"
#include "core/trace_registry.hpp"
#include "runners/server_runs.hpp"
#include "http_client/fetch.hpp"
#include "program/connectors.hpp"
#include "realtime/discovery.hpp"
#include "runners/process_services.hpp"
#include "support.hpp"
#include "support/tailscale_stub.hpp"
#include "support/loopback_server.hpp"
#include "validation/bullet_trace.hpp"

extern char** environ;

namespace corvane::validation {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;
using testing::Console;
using testing::console_headers;
using testing::run;

using corvane::testing::PathWithTailscale;

std::string printing(const std::string& stdout_text, int code = 0, const std::string& stderr_text = "") {
  return "#!/bin/sh\ncat <<'EOF'\n" + stdout_text + "\nEOF\nprintf '%s' '" + stderr_text + "' >&2\nexit " +
         std::to_string(code) + "\n";
}

std::string peer(const std::string& dns, bool online, const std::string& tags) {
  return R"({"ID":"id","HostName":"h","DNSName":")" + dns + R"(","Online":)" + (online ? "true" : "false") +
         R"(,"Tags":[)" + tags + R"(],"TailscaleIPs":["100.64.0.1",7]})";
}

TEST(WorkerPeerDiscovery, StandInToolCases) {
  const std::string worker = R"("tag:worker",1,"tag:production")";
  {
    PathWithTailscale tool(printing(R"({"Self":{"DNSName":"self"},"Peer":{"a":)" + peer("b.", true, worker) +
                                    R"(,"b":)" + peer("off", false, worker) + R"(,"c":)" +
                                    peer("half", true, R"("tag:worker")") + R"(,"d":)" +
                                    peer("case", true, R"("tag:Worker","tag:production")") + R"(,"e":5}} )"));
    auto peers = run(realtime::tailscale_worker_peers());
    ASSERT_TRUE(peers) << peers.error();
    ASSERT_EQ(peers->size(), 1u);  // the offline peer and those missing a tag are left out
    EXPECT_EQ(peers->front().dns_name, "b.");
    EXPECT_EQ(peers->front().node_key, "a");
    EXPECT_EQ(peers->front().tailscale_ips, std::vector<std::string>{"100.64.0.1"});
    EXPECT_EQ(peers->front().peer_tags, (std::vector<std::string>{"tag:worker", "tag:production"}));
  }
  {
    PathWithTailscale tool(printing("", 1, "not logged in"));
    auto failed = run(realtime::tailscale_worker_peers());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "tailscale command failed: not logged in");
  }
  {
    PathWithTailscale tool(printing(R"({"Peer":{}} trailing)"));
    EXPECT_FALSE(run(realtime::tailscale_worker_peers()));
  }
  {
    PathWithTailscale tool(printing(R"({"Peer":null})"));
    EXPECT_FALSE(run(realtime::tailscale_worker_peers()));
  }
  {
    PathWithTailscale tool(printing(R"({"Peer":{}})"));
    auto none = run(realtime::tailscale_worker_peers());
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
  }
}

TEST(TraceMessages, UnreadableMessagesAreSkipped) {
  auto bytes = [](std::string_view text) { return std::vector<std::uint8_t>(text.begin(), text.end()); };
  const std::string id = R"("run_uuid":"00112233-4455-6677-8899-aabbccddeeff")";
  auto records = read_trace_messages(
      {bytes(R"({"start_time":1,"end_time":2,"data":1,)" + id + "}"), bytes("{not json"),
       bytes(R"([3,4,null,"x",null,"00112233-4455-6677-8899-aabbccddeeff"])"),
       bytes(R"({"start_time":1,"end_time":2,"data":1,"other":1,)" + id + "}")});
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].start_time, 1000u);
  EXPECT_EQ(records[1].start_time, 3000u);
}

TEST(RemoteTraceStart, PeerAnswers) {
  struct Case {
    int status;
    std::string body;
    bool success;
    std::string text;
  };
  const records::BulletTrigger trigger{"o", "c"};
  for (const auto& c : {Case{202, R"({"msg":"accepted"})", true, "accepted"},
                        Case{200, "{}", true, "accepted"},
                        Case{200, R"({"msg":5})", true, "accepted"},
                        Case{200, "plain", true, "accepted"},
                        Case{400, R"({"msg":"no"})", false, "HTTP 400 Bad Request: Bad Request"},
                        Case{599, "", false, "HTTP 599 <unknown status code>: Unknown error"}}) {
    corvane::testing::FakeServer peer([&](const corvane::testing::SeenRequest& seen, corvane::testing::Connection& conn) {
      EXPECT_EQ(seen.target, "/internal/trace/start");
      EXPECT_EQ(seen.get("corvane-jwt"), "tok");
      EXPECT_EQ(seen.body, R"({"org_uuid":"o","config_uuid":"c"})");
      conn.reply(c.status, c.body);
    });
    auto result = run(start_remote_trace({{"Corvane-JWT", "tok"}}, "127.0.0.1:" + std::to_string(peer.port()), trigger));
    EXPECT_EQ(result.success, c.success) << c.body;
    EXPECT_EQ(result.success ? result.message.value_or("") : result.error.value_or(""), c.text);
  }
  // A peer that answers nothing until the test has its outcome: the call gives it up once its
  // 3 seconds for the answer's head have run out, not before, and well before the test's bound.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  corvane::testing::FakeServer silent([released](const auto&, corvane::testing::Connection&) {
    released.wait_for(60s);
  });
  const auto started = std::chrono::steady_clock::now();
  auto timeout = run(start_remote_trace({}, "127.0.0.1:" + std::to_string(silent.port()), trigger));
  const auto took = std::chrono::steady_clock::now() - started;
  release.set_value();
  std::cout << "timed out after " << took / 1ms << " ms\n";
  EXPECT_EQ(timeout.error, "Request timeout");
  EXPECT_GE(took, 2900ms);
  EXPECT_LT(took, 30s);
  EXPECT_EQ(timeout.worker, "127.0.0.1:" + std::to_string(silent.port()));
}

TEST(InternalTraceStart, RefusalsInOrder) {
  REQUIRE_CONTROL_PLANE(plane);  // the role check needs the control plane, owners included
  auto& console = Console::instance();
  auto access = default_console_access();
  const std::string org = plane.organization(console);
  const std::string config = plane.deploy(org, bj::parse(R"({"name":"t","interfaces":{}})"));
  const std::string other_org = plane.organization(console);
  const std::string theirs = plane.deploy(other_org, bj::parse(R"({"name":"t","interfaces":{}})"));
  auto start = [&](http_server::HeaderList headers, std::optional<std::string_view> body) {
    return run(handle_internal_trace_start(testing::console_request("POST", std::move(headers), body), access));
  };
  EXPECT_EQ(start({}, R"({"org_uuid":"a","config_uuid":"b"})").body, R"({"msg":"forbidden","success":"false"})");
  EXPECT_EQ(start(console_headers(org), std::nullopt).body, R"({"msg":"Missing payload","success":"false"})");
  EXPECT_EQ(start(console_headers(org), R"({"org_uuid":"a"})").body,
            R"({"msg":"Invalid payload: missing field `config_uuid`","success":"false"})");
  EXPECT_EQ(start(console_headers(org), R"({"org_uuid":"","config_uuid":"b"})").body,
            R"({"msg":"org_uuid and config_uuid are required","success":"false"})");
  EXPECT_EQ(start(console_headers(org), R"({"org_uuid":"other","config_uuid":"b"})").status, 403u);
  // An organization is a UUID: a token naming something else grants nothing.
  EXPECT_EQ(start(console_headers("not-a-uuid"), R"({"org_uuid":"not-a-uuid","config_uuid":"b"})").status,
            403u);
  auto trigger = [](const std::string& o, const std::string& c) {
    return R"({"org_uuid":")" + o + R"(","config_uuid":")" + c + "\"}";
  };
  auto bad_config = start(console_headers(org), trigger(org, "cfg-internal"));
  EXPECT_EQ(bad_config.status, 400u);
  EXPECT_TRUE(bj::parse(bad_config.body).at("msg").as_string().starts_with("Invalid config_uuid: "));
  // Only the organization's own configurations: another's, or one that does not exist, is
  // refused like a missing permission, and opens nothing.
  EXPECT_EQ(start(console_headers(org), trigger(org, theirs)).status, 403u);
  EXPECT_EQ(start(console_headers(org), trigger(org, managed_api::testing::new_uuid())).status, 403u);
  EXPECT_FALSE(trace::trace_window_open(theirs, *parse_uuid(org)));
  EXPECT_FALSE(trace::trace_window_open(theirs, *parse_uuid(other_org)));
  std::string upper = config;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto ok = start(console_headers(org), trigger(org, upper));
  EXPECT_EQ(ok.status, 202u);
  EXPECT_EQ(ok.body, R"({"msg":"accepted"})");
  EXPECT_TRUE(trace::trace_window_open(config, *parse_uuid(org)));

  // /trace and /traces on their own: GET, no body, empty fields, no peers.
  auto trace = [&](std::string method, std::optional<std::string_view> body) {
    return run(handle_trace(testing::console_request(std::move(method), console_headers(org), body), access));
  };
  EXPECT_EQ(trace("GET", R"({"org_uuid":"a","config_uuid":"b"})").body, R"({"msg":"unsupported","success":"false"})");
  EXPECT_EQ(trace("GET", std::nullopt).body, R"({"msg":"bad payload","success":"false"})");
  EXPECT_EQ(trace("POST", R"({"org_uuid":"","config_uuid":"b"})").body, R"({"msg":"missing fields","success":"false"})");
  auto traces = [&](std::string method, std::optional<std::string_view> body) {
    return run(handle_traces(testing::console_request(std::move(method), console_headers(org), body), access));
  };
  EXPECT_EQ(traces("GET", R"({"org_uuid":"a","config_uuid":"b"})").body, R"({"msg":"","success":"false"})");
  EXPECT_EQ(traces("POST", std::nullopt).body, R"({"msg":"","success":"false"})");
  EXPECT_EQ(traces("POST", R"({"org_uuid":"a"})").body,
            R"({"msg":"missing field `config_uuid`","success":"false"})");
}

// When the control plane gives no answer about the caller's scopes or the configuration's owner,
// the trace endpoints answer as every endpoint does then: 503 for an outage, 500 for a statement
// the database refused, each with the node's text and never the database's (which names its
// host and the node's role); a refusal is still 403.
TEST(TraceEndpoints, AControlPlaneThatGivesNoAnswerIsNeverQuoted) {
  const std::string org = managed_api::testing::new_uuid();
  const std::string config = managed_api::testing::new_uuid();
  const std::string body = R"({"org_uuid":")" + org + R"(","config_uuid":")" + config + "\"}";
  const std::string db_text = "ERROR: relation \"cx_roles\" of role_7f3 at db.internal:5432";
  const auto failure = [&](postgres::PgFailureKind kind) {
    return postgres::LookupFailure::of_database(postgres::PgFailure{db_text, kind});
  };
  struct Case {
    const char* why;
    std::optional<postgres::LookupFailure> scope_failure;  // none: the scope is granted
    std::optional<postgres::LookupFailure> owner_failure;  // none: the configuration is the org's
    unsigned status;
    std::string msg;
  };
  const Case cases[] = {
      {"scopes: the database refuses the statement", failure(postgres::PgFailureKind::Server),
       std::nullopt, 500, "configuration lookup failed"},
      {"scopes: an outage", failure(postgres::PgFailureKind::Unavailable), std::nullopt, 503,
       "configuration store unavailable, try again later"},
      {"owner: the database refuses the statement", std::nullopt,
       failure(postgres::PgFailureKind::Server), 500, "configuration lookup failed"},
      {"owner: an outage", std::nullopt, failure(postgres::PgFailureKind::Timeout), 503,
       "configuration store unavailable, try again later"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    ConsoleAccess access;
    access.verify = [](http_server::HeaderList) -> boost::asio::awaitable<std::expected<managed_api::Claims, std::string>> {
      co_return managed_api::Claims{};
    };
    access.require_scope = [&](managed_api::Claims, std::string, std::string)
        -> boost::asio::awaitable<managed_api::ScopeDecision> {
      if (c.scope_failure) co_return std::unexpected(*c.scope_failure);
      co_return true;
    };
    access.owns_configuration = [&](Uuid, Uuid)
        -> boost::asio::awaitable<std::expected<bool, postgres::LookupFailure>> {
      if (c.owner_failure) co_return std::unexpected(*c.owner_failure);
      co_return true;
    };
    access.worker_peers = []() -> boost::asio::awaitable<std::expected<std::vector<realtime::WorkerPeer>, std::string>> {
      co_return std::vector<realtime::WorkerPeer>{};
    };
    const auto request = [&] { return testing::console_request("POST", {}, body); };
    for (const auto& answer : {run(handle_trace(request(), access)), run(handle_traces(request(), access))}) {
      EXPECT_EQ(answer.status, c.status) << answer.body;
      EXPECT_EQ(bj::parse(answer.body).at("msg"), c.msg.c_str()) << answer.body;
      EXPECT_EQ(answer.body.find("cx_roles"), std::string::npos) << answer.body;
    }
    // The endpoint another node asks keeps its own word for a scope it could not read.
    if (!c.scope_failure) {
      const auto internal = run(handle_internal_trace_start(request(), access));
      EXPECT_EQ(internal.status, c.status) << internal.body;
      EXPECT_EQ(internal.body.find("cx_roles"), std::string::npos) << internal.body;
    }
  }
}

// ---- Two nodes ---------------------------------------------------------------------------------

bool connects(const char* address) { return corvane::testing::connects_8081(address); }

// A managed node serving the console routes and the organizations' interfaces, with its own
// message cache (the process's).
std::unique_ptr<managed_api::ManagedApiServer> start_node(const std::string& address) {
  cache::init_global_cache();
  install_validation_routes();
  runners::install_process_services(RunMode::ManagedServer);
  auto services = program::make_run_services(RunMode::ManagedServer);
  managed_api::ManagedServerOptions options;
  options.address = address;
  options.context.runner = runners::interface_runner(services);
  options.context.services = services;
  options.cache_access.host_name = address;
  auto server = managed_api::ManagedApiServer::start(corvane::testing::test_runtime().io_context(), std::move(options));
  EXPECT_TRUE(server) << (server ? "" : server.error().text);
  return server ? std::move(*server) : nullptr;
}

// Node B: this program again, with CORVANE_TEST_TRACE_NODE set; serves until killed.
TEST(TraceNodeProcess, Serve) {
  if (!std::getenv("CORVANE_TEST_TRACE_NODE")) GTEST_SKIP() << "only run as node B of TraceAcrossNodes";
  core::store_decrypted_config(bj::object{{"jwt_secret", std::getenv("CORVANE_TEST_TRACE_NODE_SECRET")}});
  auto pool = run(postgres::pg_pool_from_url(std::getenv("CORVANE_TEST_TRACE_NODE_PLANE")));
  ASSERT_TRUE(pool);
  managed_api::set_control_plane_pool(*pool);
  auto server = start_node("127.0.0.2:8081");
  ASSERT_TRUE(server);
  for (;;) std::this_thread::sleep_for(1h);
}

struct Reply {
  long status = 0;
  std::string body;
};

Reply send(const std::string& method, const std::string& url, const std::string& token = {},
           std::optional<std::string> body = std::nullopt) {
  http_client::FetchRequest fetch;
  fetch.method = method;
  fetch.url = url;
  if (!token.empty()) fetch.headers.emplace_back("corvane-jwt", token);
  if (body) {
    fetch.headers.emplace_back("content-type", "application/json");
    fetch.body = std::move(body);
  }
  fetch.timeout = 20s;
  auto answer = run(http_client::fetch(std::move(fetch)));
  if (!answer) return {0, answer.error().message};
  return {answer->status, answer->body};
}

TEST(TraceAcrossNodes, StartRunCollectAndLoseNodeB) {
  REQUIRE_CONTROL_PLANE(plane);
  auto& console = Console::instance();
  if (connects("127.0.0.1") || connects("127.0.0.2")) GTEST_SKIP() << "port 8081 is taken on 127.0.0.1 or .2";
  ::setenv("CORVANE__TRACE_COUNT", "3", 1);
  const std::string org = plane.organization(console);
  const std::string config_uuid = plane.deploy(
      org, bj::parse(R"({"name":"traced","interfaces":{"ping":{"route":"ping","actions":[{"name":"Out","json_output":{"n":1}}]}}})"));

  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string filter = "--gtest_filter=TraceNodeProcess.Serve";
  std::vector<std::string> env_texts = {"CORVANE_TEST_TRACE_NODE=1",
                                        "CORVANE_TEST_TRACE_NODE_SECRET=" + console.jwt_secret,
                                        "CORVANE_TEST_TRACE_NODE_PLANE=" + plane.url()};
  for (char** e = environ; *e; ++e) env_texts.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : env_texts) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> argv = {const_cast<char*>(self.c_str()), const_cast<char*>(filter.c_str()), nullptr};
  pid_t node_b = -1;
  ASSERT_EQ(::posix_spawn(&node_b, self.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);
  struct Reap {
    pid_t pid;
    void stop() {
      if (pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        pid = -1;
      }
    }
    ~Reap() { stop(); }
  } reap{node_b};
  auto node_a = start_node("127.0.0.1:8081");
  ASSERT_TRUE(node_a);
  bool up = false;
  for (int i = 0; i < 200 && !up; ++i) {
    up = connects("127.0.0.2");
    if (!up) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(up) << "node B did not start";
  PathWithTailscale tool(printing(R"({"Peer":{"b":)" + peer("127.0.0.2", true, R"("tag:production","tag:worker")") + "}}"));

  const std::string token = console.sign(Console::claims(org, {"owner"}));
  const std::string trigger = R"({"org_uuid":")" + org + R"(","config_uuid":")" + config_uuid + "\"}";
  auto started = send("POST", "http://127.0.0.1:8081/trace", token, trigger);
  ASSERT_EQ(started.status, 202) << started.body;
  EXPECT_EQ(started.body, R"({"workers":[{"worker":"127.0.0.1:8081","success":true,"error":null,"message":"accepted"},)"
                          R"({"worker":"127.0.0.2:8081","success":true,"error":null,"message":"accepted"}],)"
                          R"("successful_nodes":2,"failed_nodes":0,"total_nodes":2})");

  // Runs on both nodes through the managed routes: the first three on each are captured.
  for (const char* node : {"127.0.0.1", "127.0.0.2"}) {
    for (int i = 0; i < 4; ++i) {
      auto ran = send("GET", std::string("http://") + node + ":8081/" + org + "/production/ping");
      ASSERT_EQ(ran.status, 200) << node << " " << ran.body;
    }
  }
  auto collected = send("POST", "http://127.0.0.1:8081/traces", token, trigger);
  ASSERT_EQ(collected.status, 200) << collected.body;
  auto answer = bj::parse(collected.body);
  EXPECT_EQ(answer.at("total_traces"), 6);
  EXPECT_EQ(answer.at("successful_nodes"), 2);
  EXPECT_EQ(answer.at("failed_nodes"), 0);
  const auto& workers = answer.at("workers").as_array();
  ASSERT_EQ(workers.size(), 2u);
  EXPECT_EQ(workers[0].at("worker"), "127.0.0.1:8081");
  for (const auto& w : workers) {
    ASSERT_EQ(w.at("traces").as_array().size(), 3u) << w;
    const auto& record = w.at("traces").as_array()[0].as_object();
    EXPECT_EQ(record.at("interface"), "ping");
    EXPECT_EQ(record.begin()->key(), "start_time");
  }
  // Collecting removes nothing.
  EXPECT_EQ(bj::parse(send("POST", "http://127.0.0.1:8081/traces", token, trigger).body).at("total_traces"), 6);
  // A caller without the permission is refused before anything is read.
  EXPECT_EQ(send("POST", "http://127.0.0.1:8081/traces", console.sign(Console::claims(org, {})), trigger).status, 403);

  // Node B stops: its entries fail within the bounds, A's still succeed.
  reap.stop();
  const auto t0 = std::chrono::steady_clock::now();
  auto restarted = send("POST", "http://127.0.0.1:8081/trace", token, trigger);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3500ms);
  ASSERT_EQ(restarted.status, 202) << restarted.body;
  auto after = bj::parse(restarted.body);
  EXPECT_EQ(after.at("successful_nodes"), 1);
  EXPECT_EQ(after.at("failed_nodes"), 1);
  EXPECT_TRUE(after.at("workers").as_array()[1].at("error").as_string().starts_with("Request failed: "));
  const auto t1 = std::chrono::steady_clock::now();
  auto lost = bj::parse(send("POST", "http://127.0.0.1:8081/traces", token, trigger).body);
  EXPECT_LT(std::chrono::steady_clock::now() - t1, 5500ms);
  EXPECT_EQ(lost.at("successful_nodes"), 1);
  EXPECT_EQ(lost.at("failed_nodes"), 1);
  EXPECT_EQ(lost.at("workers").as_array()[0].at("traces").as_array().size(), 3u);
  EXPECT_EQ(lost.at("workers").as_array()[1].at("worker"), "unknown");
  EXPECT_TRUE(lost.at("workers").as_array()[1].at("error").as_string().starts_with("Request failed: "));
  node_a->stop();
  ::unsetenv("CORVANE__TRACE_COUNT");
}

}  // namespace
}  // namespace corvane::validation
