// The probes of the structures a managed node shares between organizations (the rows of
// "Shared structures" in docs/architecture.md that owner_shares_test.cpp walks): each floods one
// structure as organization A, within A's own rights or without credentials, and checks that
// organization B's answers, limits and captures are what they would be without A.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "core/json_write.hpp"
#include "core/uuid.hpp"
#include "owner_nodes.hpp"
#include "owner_shares.hpp"

namespace corvane::testing {
namespace {

namespace bj = boost::json;

// A configuration "shop" whose interface "echo" answers its body, captured when asked.
std::string echo_shop(bool captured = false) {
  bj::object members;
  if (captured) members["capture"] = "all";
  return configuration(
      "shop", {{"echo", posted("echo", {{{"name", "E"}, {"input", "a|body|"}}}, members)}});
}

// A configuration "shop" whose one interface answers three times a minute per client address,
// the address read as `source` says, from behind the proxies it trusts (`trusted_proxies`: the
// callers on loopback when `behind_loopback`).
std::string limited_shop(const char* source, bool behind_loopback = false) {
  bj::object network{{"source", source}, {"rate_limit", {{"requests", 3}, {"window", "60s"}}}};
  if (behind_loopback) network["trusted_proxies"] = bj::array{"127.0.0.0/8"};
  return text(bj::object{
      {"name", "shop"},
      {"interfaces",
       {{"limited",
         {{"route", "limited"},
          {"network", network},
          {"actions", {{{"name", "Hi"}, {"json_output", {{"hi", "there"}}}}}}}}}}});
}

std::string json_rpc(const char* method) {
  return text(bj::object{{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", bj::object{}}});
}

}  // namespace

// A's configuration is named like B's and reads the address its callers claim (`X-Real-IP`, from
// callers on loopback it takes for its proxies): A's calls under B's client address neither
// spend that client's calls at B nor show, in A's own limit, how many calls B's client made.
CORVANE_OWNER_SHARE_PROBE(network_rate_limits, "Network rate-limit counters") {
  TwoOrganizations n;
  if (!n.prepare()) return;
  n.deploy(limited_shop("real_ip", true), n.a.uuid);
  n.deploy(limited_shop("client"), n.b.uuid);
  if (!n.start()) return;
  const std::string at_a = "/" + n.a.uuid + "/production/limited";
  const std::string at_b = "/" + n.b.uuid + "/production/limited";
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(call("GET", at_a, {{"X-Real-IP", "127.0.0.1"}}).status, 200) << i;
  }
  EXPECT_EQ(call("GET", at_a, {{"X-Real-IP", "127.0.0.1"}}).status, 429);
  for (int i = 0; i < 3; ++i) {
    const auto own = call("GET", at_b);
    EXPECT_EQ(own.status, 200) << "B's client, call " << i + 1 << ": " << own.body;
  }
  const auto fourth = call("GET", at_b);
  EXPECT_EQ(fourth.status, 429) << fourth.body;

  // B's client on another address makes its three calls; A, asking about that address, sees a
  // fresh limit of its own.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(call("GET", at_b, {}, {}, "127.0.0.2").status, 200);
  const auto asked = call("GET", at_a, {{"X-Real-IP", "127.0.0.2"}});
  EXPECT_EQ(asked.status, 200) << asked.head;
  EXPECT_EQ(asked.header("retry-after"), "");
}

// The message cache's per-organization key limit is spent only by the organization's own
// entries: A's tool checking 110 tokens whose `jti` spells B's UUID, and 110 failed MQTT logins
// as B with random passwords (no credentials at all), file nothing under B, whose next trace
// capture is kept.
CORVANE_OWNER_SHARE_PROBE(message_cache_keys, "Message cache") {
  TwoOrganizations n;
  if (!n.prepare(7)) return;
  const bj::object check{{"pointer", "/token"}, {"is_valid_jwt", "a-tool-secret"}};
  const bj::object guard{
      {"name", "Check"}, {"input", "a|body|"}, {"assert", {{"tests", bj::array{check}}}}};
  n.deploy(configuration("tools", {{"guarded", posted("guarded", {guard})}}), n.a.uuid);
  const std::string config = n.deploy(echo_shop(), n.b.uuid);
  if (!n.start()) return;

  const auto names = spellings(n.b.uuid, 110);
  ASSERT_EQ(names.size(), 110u);
  for (const auto& jti : names) {
    const bj::object claims{{"typ", "mcp"},
                            {"jti", jti},
                            {"org", n.a.uuid},
                            {"exp", managed_mode::testing::now_seconds() + 600}};
    const auto checked =
        call("POST", "/" + n.a.uuid + "/production/guarded", {},
             text(bj::object{{"token", managed_mode::testing::hs256(claims, "a-tool-secret")}}));
    ASSERT_NE(checked.status, 0) << jti;
  }
  const auto port = static_cast<std::uint16_t>(std::stoi(n.setting("CX_MQTT_V4_PORT")));
  ASSERT_TRUE(managed_mode::testing::eventually(
      [&] { return mqtt_login(port, "probe-ready", n.b.uuid, to_string(new_uuid_v4())) >= 0; },
      std::chrono::seconds(30)))
      << "the MQTT listener answers";
  for (int i = 0; i < 110; ++i) {
    EXPECT_NE(mqtt_login(port, "probe-" + std::to_string(i), n.b.uuid, to_string(new_uuid_v4())),
              0)
        << "a random password is no login";
  }

  const bj::object window{{"org_uuid", n.b.uuid}, {"config_uuid", config}};
  const auto opened = call("POST", "/trace", n.console(n.b), text(window));
  ASSERT_EQ(opened.status, 202) << opened.body;
  const std::string run = mark("B-RUN");
  const auto ran =
      call("POST", "/" + n.b.uuid + "/production/echo", {}, text(bj::object{{"m", run}}));
  ASSERT_EQ(ran.status, 200) << ran.body;
  const auto traces = call("POST", "/traces", n.console(n.b), text(window));
  ASSERT_EQ(traces.status, 200) << traces.body;
  EXPECT_NE(traces.body.find(run), std::string::npos) << traces.body;
}

// A configuration "shop" of B whose interface answers from the configuration, and declares the
// default MCP server "B's tools".
std::string served_shop(const char* answer) {
  return text(bj::object{
      {"name", "shop"},
      {"mcp_servers", {{"main", {{"title", "B's tools"}, {"default", true}}}}},
      {"interfaces",
       {{"hello",
         {{"route", "hello"},
          {"mcp", {{"enabled", true}, {"description", "greets"}}},
          {"actions", {{{"name", "Hi"}, {"json_output", {{"v", answer}}}}}}}}}}});
}

// B's deployment, cached, then changed behind the cache's back (no deployment moves, so nothing
// is dropped): what B is served afterwards shows whether its cached entry is still there.
struct CachedShop {
  TwoOrganizations& n;
  std::string hello = "/" + n.b.uuid + "/production/hello";
  std::string mcp = "/" + n.b.uuid + "/production/mcp";
  std::string config;

  bool start() {
    config = n.deploy(served_shop("first"), n.b.uuid);
    if (!n.start({{"CORVANE__MANAGED_CONFIG_CACHE_TTL_SECS", "3600"}})) return false;
    EXPECT_NE(call("GET", hello).body.find("first"), std::string::npos);
    EXPECT_EQ(call("POST", mcp, {}, json_rpc("tools/list")).status, 200);
    EXPECT_NE(call("POST", mcp, {}, json_rpc("initialize")).body.find("B's tools"),
              std::string::npos);
    n.query("UPDATE " + n.role + ".cx_configuration_revisions r SET config_json = $2::jsonb FROM " +
                n.role + ".cx_configurations c WHERE c.uuid = $1::uuid AND r.uuid = c.production",
            {bj::value(config), bj::value(served_shop("second"))});
    return !::testing::Test::HasFailure();
  }

  // As many requests as either cache holds entries, each naming an organization that deploys
  // nothing, from 8 clients at once.
  void flood(const std::string& route, const std::string& method, const std::string& body) {
    side_by_side(10'050, 8, [&](int) {
      (void)call(method, "/" + to_string(new_uuid_v4()) + "/production/" + route, {}, body);
    });
  }
};

// Requests that name organizations that deploy nothing (anyone may send them, without
// credentials) do not push B's deployed configurations out of the configuration cache: B keeps
// being served what it had cached.
CORVANE_OWNER_SHARE_PROBE(managed_config_cache, "Managed configuration cache") {
  TwoOrganizations n;
  if (!n.prepare()) return;
  CachedShop shop{n};
  if (!shop.start()) return;
  shop.flood("hello", "GET", "");
  const auto served = call("GET", shop.hello);
  EXPECT_NE(served.body.find("first"), std::string::npos) << served.body;
}

// MCP listings for organizations that deploy nothing do not push B's server identity out of the
// registry cache: B's `initialize` keeps its title.
CORVANE_OWNER_SHARE_PROBE(mcp_registry_cache, "MCP registry cache") {
  TwoOrganizations n;
  if (!n.prepare()) return;
  CachedShop shop{n};
  if (!shop.start()) return;
  shop.flood("mcp", "POST", json_rpc("tools/list"));
  const auto identity = call("POST", shop.mcp, {}, json_rpc("initialize"));
  EXPECT_NE(identity.body.find("B's tools"), std::string::npos) << identity.body;
}

// A's discovery action looks up blocks its callers choose, twice as many as the cache holds; B's
// result stays cached (B's engine is asked once) and is never A's to read.
CORVANE_OWNER_SHARE_PROBE(discovery_cache, "Discovery cache") {
  TwoOrganizations n;
  if (!n.prepare()) return;
  std::atomic<int> asked{0};
  const auto socket = n.dir.path() / "engine.sock";
  FakeServer engine(
      [&](const SeenRequest&, Connection& c) {
        ++asked;
        c.reply(200, R"([{"Names":["/web"],"Image":"nginx","Labels":{},)"
                     R"("NetworkSettings":{"Networks":{"bridge":{"IPAddress":"172.17.0.2"}}}}])");
      },
      socket.string());
  auto finder = [&](const bj::object& discover) {
    return configuration("finder",
                         {{"find", posted("find", {{{"name", "Find"}, {"discover", discover}}})}});
  };
  n.deploy(finder({{"static", {"a|body::host|"}}}), n.a.uuid);
  n.deploy(finder({{"docker", {{"socket", socket.string()}}}, {"cache_ttl_secs", 600}}), n.b.uuid);
  // The operator opens this Engine to the node's runs.
  if (!n.start({{"CORVANE__EGRESS_DOCKER_SOCKET", socket.string()}})) return;
  const std::string at_b = "/" + n.b.uuid + "/production/find";
  ASSERT_NE(call("POST", at_b, {}, "{}").body.find("172.17.0.2"), std::string::npos);
  side_by_side(2'000, 8, [&](int i) {
    (void)call("POST", "/" + n.a.uuid + "/production/find", {},
               text(bj::object{{"host", "10.9." + std::to_string(i / 250) + "." +
                                            std::to_string(i % 250)}}));
  });
  const auto again = call("POST", at_b, {}, "{}");
  EXPECT_NE(again.body.find("172.17.0.2"), std::string::npos) << again.body;
  EXPECT_EQ(asked.load(), 1) << "B's cached result answered";
}

// A's queries hold every connection of its pool; B's query on the same database, under the same
// entry name, has a pool of its own and answers while A's still run.
CORVANE_OWNER_SHARE_PROBE(database_connections, "Organization database connections") {
  TwoOrganizations n;
  if (!n.prepare()) return;
  REQUIRE_PG_URL(url);
  const std::string marker = "owner-probe-" + to_string(new_uuid_v4()).substr(0, 8);
  auto queries = [&](const std::string& query) {
    return text(bj::object{
        {"name", "reports"},
        {"global",
         {{"databases",
           {{"main", {{"driver", "postgres"}, {"conn_string", url}, {"max_open_conns", 1}}}}}}},
        {"interfaces",
         {{"report",
           {{"route", "report"},
            {"actions", {{{"name", "Q"}, {"database", "main"}, {"query", query}}}}}}}}});
  };
  n.deploy(queries("SELECT pg_sleep(3), '" + marker + "' AS probe"), n.a.uuid);
  n.deploy(queries("SELECT 'answered' AS b"), n.b.uuid);
  if (!n.start()) return;
  auto sleeping = [&] {
    auto rows = run_on_test_runtime(postgres::pg_query_json(
        *n.pool, "SELECT count(*)::int AS n FROM pg_stat_activity WHERE query LIKE $1",
        {bj::value("%pg_sleep(3), '" + marker + "'%")}));
    return rows && !rows->empty() ? rows->front().at("n").to_number<int>() : 0;
  };
  std::vector<std::thread> a_calls;
  for (int i = 0; i < 2; ++i) {
    a_calls.emplace_back([&] { (void)call("GET", "/" + n.a.uuid + "/production/report"); });
  }
  ASSERT_TRUE(managed_mode::testing::eventually([&] { return sleeping() >= 1; }))
      << "A's query holds its connection";
  const auto b = call("GET", "/" + n.b.uuid + "/production/report");
  const int still = sleeping();
  for (auto& t : a_calls) t.join();
  EXPECT_NE(b.body.find("answered"), std::string::npos) << b.body;
  EXPECT_GE(still, 1) << "B answered while A's query ran";
}

// A takes every detached-run slot it may hold; B's early answers are still taken.
CORVANE_OWNER_SHARE_PROBE(detached_run_slots, "Detached-run slots") {
  TwoOrganizations n;
  if (!n.prepare()) return;
  const std::string later = configuration(
      "jobs", {{"later", posted("later", {{{"name", "Wait"}, {"delay", "20s"}}},
                                {{"respond", "early"}})}});
  n.deploy(later, n.a.uuid);
  n.deploy(later, n.b.uuid);
  if (!n.start({{"CORVANE__MAX_DETACHED_RUNS", "2"}, {"CORVANE__MAX_DETACHED_RUNS_GLOBAL", "4"}})) {
    return;
  }
  const std::string at_a = "/" + n.a.uuid + "/production/later";
  EXPECT_EQ(call("POST", at_a, {}, "{}").status, 202);
  EXPECT_EQ(call("POST", at_a, {}, "{}").status, 202);
  EXPECT_EQ(call("POST", at_a, {}, "{}").status, 429) << "A holds its two slots";
  const auto b = call("POST", "/" + n.b.uuid + "/production/later", {}, "{}");
  EXPECT_EQ(b.status, 202) << b.body;
}

// A opens trace windows on its own configuration, in every way it may write its UUID, and
// floods its own runs; B's window keeps B's runs, and only B's.
CORVANE_OWNER_SHARE_PROBE(trace_windows, "Trace windows") {
  TwoOrganizations n;
  if (!n.prepare()) return;
  const std::string config_a = n.deploy(echo_shop(), n.a.uuid);
  const std::string config_b = n.deploy(echo_shop(), n.b.uuid);
  if (!n.start()) return;
  for (const auto& spelled : spellings(config_a, 40)) {
    const auto opened = call("POST", "/trace", n.console(n.a),
                             text(bj::object{{"org_uuid", n.a.uuid}, {"config_uuid", spelled}}));
    ASSERT_EQ(opened.status, 202) << spelled << " " << opened.body;
  }
  const bj::object window{{"org_uuid", n.b.uuid}, {"config_uuid", config_b}};
  ASSERT_EQ(call("POST", "/trace", n.console(n.b), text(window)).status, 202);
  const std::string theirs = mark("A-RUN");
  for (int i = 0; i < 50; ++i) {
    (void)call("POST", "/" + n.a.uuid + "/production/echo", {}, text(bj::object{{"m", theirs}}));
  }
  const std::string own = mark("B-RUN");
  ASSERT_EQ(call("POST", "/" + n.b.uuid + "/production/echo", {}, text(bj::object{{"m", own}})).status,
            200);
  const auto traces = call("POST", "/traces", n.console(n.b), text(window));
  ASSERT_EQ(traces.status, 200) << traces.body;
  EXPECT_NE(traces.body.find(own), std::string::npos) << traces.body;
  EXPECT_EQ(traces.body.find(theirs), std::string::npos) << traces.body;
}

// The idle event streams of the MCP endpoints need no credentials: one client address that opens
// all it may leaves streams for another address.
CORVANE_OWNER_SHARE_PROBE(mcp_event_streams, "MCP event streams") {
  TwoOrganizations n;
  if (!n.prepare()) return;
  if (!n.start({{"CORVANE__MCP_MAX_EVENT_STREAMS", "8"}})) return;
  const std::string target = "/" + n.b.uuid + "/production/mcp";
  // A stream's head, on a connection kept open: its status.
  auto open_stream = [&](const std::string& source, int& fd) {
    fd = connect_from(source, 8081);
    if (fd < 0) return 0;
    send_all(fd, http_request("GET", target, {{"Accept", "text/event-stream"}}, "", false));
    const std::string head = receive(
        fd, [](const std::string& got) { return got.find("\r\n\r\n") != std::string::npos; });
    return head.size() > 12 ? std::atoi(head.substr(9, 3).c_str()) : 0;
  };
  std::vector<int> held;
  for (int i = 0; i < 8; ++i) {
    int fd = -1;
    const int status = open_stream("127.0.0.3", fd);
    held.push_back(fd);
    if (status != 200) break;
  }
  int other = -1;
  EXPECT_EQ(open_stream("127.0.0.4", other), 200) << "another client's stream";
  held.push_back(other);
  for (int fd : held) {
    if (fd >= 0) ::close(fd);
  }
}

// A's code actions keep every thread of the engine busy and ask for more; B's code action still
// gets its place in the queue and runs once a thread comes free.
CORVANE_OWNER_SHARE_PROBE(code_action_queue, "Code action queue") {
  TwoOrganizations n;
  if (!n.prepare()) return;
  auto code = [](const char* source, int timeout_ms) {
    return text(bj::object{
        {"name", "scripts"},
        {"interfaces",
         {{"run",
           {{"route", "run"},
            {"actions",
             {{{"name", "Code"},
               {"code", {{"source", source}, {"timeout_ms", timeout_ms}}}}}}}}}}});
  };
  n.deploy(code("const end = Date.now() + 3000; while (Date.now() < end) {} return 'spun';", 20000),
           n.a.uuid);
  n.deploy(code("return 'quick';", 60000), n.b.uuid);
  if (!n.start({{"CORVANE__SCRIPT_QUEUE_LIMIT", "4"}})) return;
  const int threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency() / 2));
  std::vector<std::thread> a_calls;
  for (int i = 0; i < threads + 4; ++i) {
    a_calls.emplace_back([&] { (void)call("GET", "/" + n.a.uuid + "/production/run"); });
  }
  // A's calls reach the engine first; one that came late only makes this check weaker.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const auto b = call("GET", "/" + n.b.uuid + "/production/run");
  for (auto& t : a_calls) t.join();
  EXPECT_NE(b.body.find("quick"), std::string::npos) << b.status << " " << b.head << b.body;
}

// A's captured runs, large and many while the log store does not answer, leave room in the
// capture budget and queue for B's: B's run reaches the store once it answers again.
CORVANE_OWNER_SHARE_PROBE(capture_budget, "Execution capture budget") {
  TwoOrganizations n;
  if (!n.prepare()) return;
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  std::string received;
  FakeServer store([&](const SeenRequest& request, Connection& c) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, std::chrono::seconds(9), [&] { return open; });
    received += request.body;
    lock.unlock();
    c.reply(204, "");
  });
  n.deploy(echo_shop(true), n.a.uuid);
  n.deploy(echo_shop(true), n.b.uuid);
  if (!n.start({{"CORVANE__EXECUTIONS_VL_URL", store.url("/")},
                {"CORVANE__EXECUTIONS_MAX_INFLIGHT_BYTES", std::to_string(4u << 20)}})) {
    return;
  }
  // The store takes A's first record and answers nothing; then records of about 120 KB each, as
  // many as A's capture rate lets through: more than the budget holds.
  const std::string part(60'000, 'x');
  (void)call("POST", "/" + n.a.uuid + "/production/echo", {}, text(bj::object{{"part", "first"}}));
  ASSERT_TRUE(managed_mode::testing::eventually([&] { return !store.requests().empty(); }))
      << "the writer sends its first record";
  for (int i = 0; i < 120; ++i) {
    (void)call("POST", "/" + n.a.uuid + "/production/echo", {}, text(bj::object{{"part", part}}));
  }
  const std::string own = mark("B-RUN");
  const auto ran = call("POST", "/" + n.b.uuid + "/production/echo", {},
                        text(bj::object{{"m", own}, {"part", std::string(200'000, 'y')}}));
  ASSERT_EQ(ran.status, 200);
  {
    std::lock_guard lock(mutex);
    open = true;
  }
  changed.notify_all();
  EXPECT_TRUE(managed_mode::testing::eventually(
      [&] {
        std::lock_guard lock(mutex);
        return received.find(own) != std::string::npos;
      },
      std::chrono::seconds(30)))
      << "B's captured run";
}

// A's error handler spends all its runs of the minute; B's configuration of the same name (a
// submitted one, without a UUID) still has its own.
CORVANE_OWNER_SHARE_PROBE(on_error_limit, "On-error handler limit") {
  TwoOrganizations n;
  if (!n.prepare()) return;
  if (!n.start()) return;
  const std::string yaml =
      "name: shop\n"
      "on_error:\n"
      "  interface: handler\n"
      "  max_per_minute: 2\n"
      "interfaces:\n"
      "  fail:\n"
      "    actions:\n"
      "      - name: Check\n"
      "        input: a|body|\n"
      "        assert:\n"
      "          tests:\n"
      "            - value: missing\n"
      "              is_not_null: true\n"
      "  handler:\n"
      "    method: POST\n"
      "    actions:\n"
      "      - name: Note\n"
      "        state:\n"
      "          set: {key: handled, value: \"a|body::interface|\"}\n";
  auto fail = [&](const TwoOrganizations::Org& o) {
    return call("POST", "/v2/config/run", n.console(o),
                text(bj::object{{"yaml", yaml}, {"organization_uuid", o.uuid}, {"interface", "fail"}}));
  };
  for (int i = 0; i < 4; ++i) ASSERT_EQ(fail(n.a).status, 200) << i;
  ASSERT_EQ(fail(n.b).status, 200);
  auto handled = [&](const TwoOrganizations::Org& o) {
    auto rows = run_on_test_runtime(postgres::pg_query_json(
        *n.pool, "SELECT 1 FROM " + n.role + ".cx_state WHERE org_uuid = $1 AND key = 'handled'",
        {bj::value(o.uuid)}));
    return rows && !rows->empty();
  };
  EXPECT_TRUE(managed_mode::testing::eventually([&] { return handled(n.b); },
                                                std::chrono::seconds(20)))
      << "B's handler ran";
}

// A writes the keys B uses in a configuration named like B's; B reads its own values.
CORVANE_OWNER_SHARE_PROBE(state_store, "State store") {
  TwoOrganizations n;
  if (!n.prepare()) return;
  const bj::object put{{"name", "W"}, {"state", {{"set", {{"key", "x"}, {"value", "a|body::v|"}}}}}};
  const bj::object get{{"name", "R"}, {"state", {{"get", {{"key", "x"}}}}}};
  const std::string shop =
      configuration("shop", {{"put", posted("put", {put})}, {"get", posted("get", {get})}});
  n.deploy(shop, n.a.uuid);
  n.deploy(shop, n.b.uuid);
  if (!n.start()) return;
  const std::string own = mark("B-STATE");
  ASSERT_EQ(call("POST", "/" + n.b.uuid + "/production/put", {}, text(bj::object{{"v", own}})).status,
            200);
  for (int i = 0; i < 20; ++i) {
    (void)call("POST", "/" + n.a.uuid + "/production/put", {},
               text(bj::object{{"v", mark("A-STATE")}}));
  }
  const auto read = call("POST", "/" + n.b.uuid + "/production/get", {}, "{}");
  EXPECT_NE(read.body.find(own), std::string::npos) << read.body;
}

}  // namespace corvane::testing
