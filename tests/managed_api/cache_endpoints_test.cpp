// The message cache endpoints: admission of both lookups, two nodes on port 8081 of their own
// loopback addresses (each with its own cache) found through a `tailscale` on PATH that prints a
// status document, a peer that never answers, and the statistics for operator accounts.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <thread>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "cache/global_cache.hpp"
#include "managed_api/cache_endpoints.hpp"
#include "realtime/discovery.hpp"
#include "support.hpp"
#include "support/tailscale_stub.hpp"

namespace corvane::managed_api {
namespace {

using namespace std::chrono_literals;
using testing::Console;
using testing::run;

std::optional<boost::json::value> json_payload(std::string_view text) {
  return boost::json::parse(text);
}

http_server::HeaderList token_headers(const std::string& org, boost::json::array roles,
                                      std::string email = "user@example.org") {
  return {{"corvane-jwt", Console::instance().sign(Console::claims(org, std::move(roles), email))},
          {"content-type", "application/json"}};
}

// Access whose scope check grants "cache:read" to every caller, for the cases decided earlier.
CacheEndpointAccess granting(cache::GlobalCache* cache) {
  auto access = default_cache_endpoint_access();
  access.require_scope = [](Claims, std::string, std::string)
      -> boost::asio::awaitable<ScopeDecision> { co_return true; };
  access.cache = cache;
  access.host_name = "node-a";
  return access;
}

TEST(CacheLookupAdmission, RefusalsInOrder) {
  Console::instance();
  cache::GlobalCache store(cache::CacheConfig{});
  auto access = granting(&store);
  const auto org = testing::new_uuid();
  auto get = [&](std::string method, http_server::HeaderList headers,
                 std::optional<boost::json::value> payload) {
    return run(handle_internal_cache_get(std::move(method), std::move(headers), std::move(payload),
                                         access));
  };
  auto multi = [&](std::string method, http_server::HeaderList headers,
                   std::optional<boost::json::value> payload) {
    return run(handle_multi_node_cache(std::move(method), std::move(headers), std::move(payload),
                                       access));
  };
  struct Case {
    std::string method;
    bool token;
    std::optional<std::string> payload;
    unsigned status;
    std::string body;
  } cases[] = {
      {"GET", false, std::nullopt, 400, R"({"msg":"Only POST method supported","success":"false"})"},
      {"POST", false, std::nullopt, 403, R"({"msg":"forbidden","success":"false"})"},
      {"POST", true, std::nullopt, 400, R"({"msg":"Missing payload","success":"false"})"},
      {"POST", true, R"({"org_uuid":"x"})", 400,
       R"({"msg":"Invalid payload: missing field `cache_key`","success":"false"})"},
      {"POST", true, R"({"cache_key":"","org_uuid":"x"})", 400,
       R"({"msg":"cache_key and org_uuid are required","success":"false"})"},
  };
  for (const auto& c : cases) {
    auto headers = c.token ? token_headers(org, {}) : http_server::HeaderList{};
    auto payload = c.payload ? json_payload(*c.payload) : std::nullopt;
    for (const auto& reply : {get(c.method, headers, payload), multi(c.method, headers, payload)}) {
      EXPECT_EQ(reply.status, c.status) << c.method << " " << c.payload.value_or("-");
      EXPECT_EQ(reply.body, c.body);
    }
  }
  // The scope check decides last: refused is 403, a failing check 400.
  access.require_scope = [](Claims, std::string, std::string)
      -> boost::asio::awaitable<ScopeDecision> { co_return false; };
  auto refused = get("POST", token_headers(org, {}), json_payload(R"(["k","o",null])"));
  EXPECT_EQ(refused.status, 403u);
  access.require_scope = [](Claims, std::string, std::string)
      -> boost::asio::awaitable<ScopeDecision> {
    co_return std::unexpected(postgres::LookupFailure::pool_missing());
  };
  auto failed = get("POST", token_headers(org, {}), json_payload(R"(["k","o",null])"));
  EXPECT_EQ(failed.body, R"({"msg":"Permission validation failed","success":"false"})");
}

TEST(CacheLookupLocal, ReadsOwnersLimitsAndBytes) {
  cache::GlobalCache store(cache::CacheConfig{});
  auto access = granting(&store);
  const auto org = testing::new_uuid();
  const auto other = testing::new_uuid();
  ASSERT_TRUE(store.add_message(*parse_uuid(org), "k1", "abc", 60s, 5));
  ASSERT_TRUE(store.add_message(*parse_uuid(other), "theirs", "secret", 60s, 1));
  auto ask = [&](std::string payload) {
    auto reply = run(handle_internal_cache_get("POST", token_headers(org, {}),
                                               json_payload(payload), access));
    EXPECT_EQ(reply.status, 200u);
    return reply.body;
  };
  EXPECT_EQ(ask(R"({"cache_key":"k1","org_uuid":")" + org + R"("})"),
            R"({"worker":"localhost","messages":[[97,98,99]],"success":true,"error":null})");
  EXPECT_EQ(ask(R"(["k1",")" + org + R"(",0])"),
            R"({"worker":"node-a","messages":[],"success":false,"error":"Cache lookup failed: Key not found"})");
  const auto misses = store.org_stats(*parse_uuid(org))->misses.load();
  EXPECT_EQ(ask(R"({"cache_key":"theirs","org_uuid":")" + org + R"("})"),
            R"({"worker":"node-a","messages":[],"success":false,"error":"Cache lookup failed: Key not found"})");
  EXPECT_EQ(store.org_stats(*parse_uuid(org))->misses.load(), misses);
  EXPECT_EQ(ask(R"({"cache_key":")" + std::string(257, 'k') + R"(","org_uuid":")" + org + R"("})"),
            R"j({"worker":"node-a","messages":[],"success":false,"error":"Cache lookup failed: Cache key too long (max 256 characters)"})j");
  // Without a peer list the lookup still answers, with this node alone.
  access.worker_peers = []() -> boost::asio::awaitable<
                                 std::expected<std::vector<realtime::WorkerPeer>, std::string>> {
    co_return std::unexpected("tailscale command failed: down");
  };
  auto alone = run(handle_multi_node_cache(
      "POST", token_headers(org, {}), json_payload(R"({"cache_key":"k1","org_uuid":")" + org + R"("})"),
      access));
  EXPECT_EQ(alone.status, 200u);
  EXPECT_EQ(alone.body,
            R"({"results":[{"worker":"node-a","messages":[[97,98,99]],"success":true,"error":null}],)"
            R"("total_messages":1,"successful_nodes":1,"failed_nodes":0})");
  EXPECT_EQ(ask(R"({"cache_key":"k1","org_uuid":"0123"})"),
            R"({"worker":"node-a","messages":[],"success":false,"error":"Invalid org_uuid: invalid length: expected length 32 for simple format, found 4"})");
}

// The status document of the fake `tailscale`.
std::string status_json() {
  auto peer = [](const char* dns, bool online, std::string tags) {
    return fmt::format(R"({{"ID":"id-{0}","HostName":"h","DNSName":"{0}","Online":{1},)"
                       R"("Tags":[{2}],"TailscaleIPs":["{0}"]}})",
                       dns, online ? "true" : "false", tags);
  };
  const std::string worker = R"("tag:production","tag:worker")";
  return "{\"Self\":{},\"Peer\":{\"k2\":" + peer("127.0.0.3", true, worker) +
         ",\"k3\":" + peer("127.0.0.4", true, worker) +
         ",\"k4\":" + peer("127.0.0.5", false, worker) +
         ",\"k5\":" + peer("", true, worker) +
         ",\"k6\":" + peer("127.0.0.6", true, R"("tag:worker")") + "}}";
}

using corvane::testing::PathWithTailscale;

TEST(WorkerPeers, StatusDocumentAndFailures) {
  auto peers = realtime::read_worker_peers(status_json());
  ASSERT_TRUE(peers) << peers.error();
  std::set<std::string> names;
  for (const auto& p : *peers) names.insert(p.dns_name);
  EXPECT_EQ(names, (std::set<std::string>{"127.0.0.3", "127.0.0.4", ""}));
  EXPECT_FALSE(realtime::read_worker_peers(R"({"Self":{}})"));
  EXPECT_FALSE(realtime::read_worker_peers(R"({"Peer":null})"));
  EXPECT_FALSE(realtime::read_worker_peers(R"({"Peer":{}} x)"));
  EXPECT_FALSE(realtime::read_worker_peers("\xff"));
  PathWithTailscale failing("#!/bin/sh\necho 'not logged in' >&2\nexit 1\n");
  auto run_failed = run(realtime::tailscale_worker_peers());
  ASSERT_FALSE(run_failed);
  EXPECT_EQ(run_failed.error(), "tailscale command failed: not logged in\n");
}

// A listener on port 8081 of `address`, or -1 when the port is taken there.
int listen_8081(const char* address) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(8081);
  ::inet_pton(AF_INET, address, &addr.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The second node: this test program started again with CORVANE_TEST_CACHE_NODE set serves its
// own cache (holding two messages of the organization) on port 8081 of 127.0.0.3 until killed;
// the console's signing secret and the control-plane database come from its environment.
TEST(CacheNodeProcess, Serve) {
  const char* org_text = std::getenv("CORVANE_TEST_CACHE_NODE");
  if (!org_text) GTEST_SKIP() << "only run as the second node of CacheLookupMultiNode";
  core::store_decrypted_config(
      boost::json::object{{"jwt_secret", std::getenv("CORVANE_TEST_CACHE_NODE_SECRET")}});
  auto pool = run(postgres::pg_pool_from_url(std::getenv("CORVANE_TEST_CACHE_NODE_PLANE")));
  ASSERT_TRUE(pool);
  set_control_plane_pool(*pool);
  cache::GlobalCache own(cache::CacheConfig{});
  const Uuid org = *parse_uuid(org_text);
  ASSERT_TRUE(own.add_message(org, "shared", "two", 60s, 5));
  ASSERT_TRUE(own.add_message(org, "shared", "2b", 60s, 5));
  ManagedServerOptions options;
  options.address = "127.0.0.3:8081";
  options.cache_access.cache = &own;
  auto server =
      ManagedApiServer::start(corvane::testing::test_runtime().io_context(), std::move(options));
  ASSERT_TRUE(server);
  for (;;) std::this_thread::sleep_for(1h);
}

bool connects(const char* address) { return corvane::testing::connects_8081(address); }

TEST(CacheLookupMultiNode, TwoNodesAPeerThatHangsAndScopes) {
  REQUIRE_CONTROL_PLANE(plane);
  Console::instance();
  if (connects("127.0.0.3")) GTEST_SKIP() << "port 8081 of 127.0.0.3 is taken";
  const int hanging = listen_8081("127.0.0.4");  // accepts, never answers
  if (hanging < 0) GTEST_SKIP() << "port 8081 of 127.0.0.4 is taken";
  const std::string org = plane.organization(Console::instance());

  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string filter = "--gtest_filter=CacheNodeProcess.Serve";
  std::vector<std::string> env_texts = {"CORVANE_TEST_CACHE_NODE=" + org,
                                        "CORVANE_TEST_CACHE_NODE_SECRET=" + Console::instance().jwt_secret,
                                        "CORVANE_TEST_CACHE_NODE_PLANE=" + plane.url()};
  for (char** e = environ; *e; ++e) env_texts.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : env_texts) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> argv = {const_cast<char*>(self.c_str()), const_cast<char*>(filter.c_str()),
                             nullptr};
  pid_t node = -1;
  ASSERT_EQ(::posix_spawn(&node, self.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);
  struct Reap {
    pid_t pid;
    int fd;
    ~Reap() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      ::close(fd);
    }
  } reap{node, hanging};
  bool up = false;
  for (int i = 0; i < 200 && !up; ++i) {
    up = connects("127.0.0.3");
    if (!up) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(up) << "the second node did not start";
  PathWithTailscale fake("#!/bin/sh\ncat <<'EOF'\n" + status_json() + "\nEOF\n");

  const std::string reader = testing::new_uuid();
  plane.query("INSERT INTO cx_roles (uuid, organization_uuid, scopes) VALUES ($1::uuid, $2::uuid, "
              "'[\"cache:read\"]')",
              {boost::json::value(reader), boost::json::value(org)});
  cache::GlobalCache first(cache::CacheConfig{});
  ASSERT_TRUE(first.add_message(*parse_uuid(org), "shared", "one", 60s, 5));

  auto access = default_cache_endpoint_access();
  access.cache = &first;
  access.host_name = "node-a";
  const auto payload = R"({"cache_key":"shared","org_uuid":")" + org + R"("})";
  const auto started = std::chrono::steady_clock::now();
  auto reply = run(handle_multi_node_cache("POST", token_headers(org, {reader}),
                                           json_payload(payload), access));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 5s);
  ASSERT_EQ(reply.status, 200u) << reply.body;
  EXPECT_EQ(reply.body,
            R"({"results":[)"
            R"({"worker":"node-a","messages":[[111,110,101]],"success":true,"error":null},)"
            R"({"worker":"127.0.0.3","messages":[[116,119,111],[50,98]],"success":true,"error":null},)"
            R"({"worker":"127.0.0.4","messages":[],"success":false,"error":"Request timeout"}],)"
            R"("total_messages":3,"successful_nodes":2,"failed_nodes":1})");

  // Without the role this node answers 403 before asking anyone; a peer asked with such a token
  // answers 403 too.
  auto other = run(handle_multi_node_cache("POST", token_headers(org, {}), json_payload(payload),
                                           access));
  EXPECT_EQ(other.status, 403u);
  auto request = records::deserialize_multi_node_cache_request_from_value(*json_payload(payload));
  auto refused = run(fetch_peer_cache_entry("127.0.0.3", *request, token_headers(org, {}), &first));
  EXPECT_EQ(refused.error, "HTTP 403 Forbidden: Forbidden");
  EXPECT_FALSE(refused.success);
  EXPECT_EQ(refused.worker, "127.0.0.3");
}

TEST(CacheStatsEndpoint, OperatorsAndFigures) {
  Console::instance();
  ::unsetenv("CORVANE__OPERATOR_EMAIL_DOMAIN");
  ::unsetenv("CORVANE__OPERATOR_EMAIL");
  cache::GlobalCache store(cache::CacheConfig{});
  auto access = default_cache_endpoint_access();
  access.cache = &store;
  auto stats = [&](std::string method, std::optional<std::string> email) {
    http_server::HeaderList headers;
    if (email) headers = token_headers(testing::new_uuid(), {}, *email);
    return run(handle_internal_cache_stats(std::move(method), std::move(headers), std::nullopt,
                                           access));
  };
  EXPECT_EQ(stats("GET", "ops@corvane.example").status, 403u);  // no staff settings: nobody
  ::setenv("CORVANE__OPERATOR_EMAIL_DOMAIN", "corvane.example", 1);
  auto empty = stats("GET", " OPS@corvane.example ");
  EXPECT_EQ(empty.status, 202u);
  EXPECT_EQ(empty.body,
            R"({"global_stats":{"total_size_bytes":0,"max_size_bytes":104857600,)"
            R"("utilization_percent":0,"indexed_keys":0,"total_orgs":0,"cache_pressure":false,)"
            R"("global_hit_rate":0.0,"total_requests":0,"total_hits":0,"total_misses":0,)"
            R"("total_bypasses":0,"total_timeouts":0,"requests_per_second":0.0},)"
            R"("org_stats":[],"top_orgs_by_size":[],"system_org_stats":null})");
  EXPECT_EQ(stats("POST", "ops@corvane.example").body, R"({"msg":"","success":"false"})");
  EXPECT_EQ(stats("POST", "user@example.org").body, R"({"success":false,"error":"forbidden"})");
  EXPECT_EQ(stats("POST", std::nullopt).body, R"({"msg":"token missing","success":"false"})");

  // Eleven organisations; one with 3 hits and a miss, the system one, one with only bypasses.
  for (std::uint8_t i = 1; i <= 11; ++i) {
    Uuid o;
    o.bytes[15] = i;
    ASSERT_TRUE(store.add_message(o, "k" + std::to_string(i), std::string(i * 10, 'x'), 60s, 1));
  }
  Uuid hitter;
  hitter.bytes[15] = 1;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(store.get_messages(hitter, "k1", 1));
  (void)store.get_messages(hitter, "none", 1);
  ASSERT_TRUE(store.add_message(Uuid{}, "sys", "x", 60s, 1));
  auto report = boost::json::parse(stats("GET", "ops@corvane.example").body).as_object();
  EXPECT_EQ(report.at("org_stats").as_array().size(), 12u);
  const auto& top = report.at("top_orgs_by_size").as_array();
  ASSERT_EQ(top.size(), 10u);
  EXPECT_EQ(top[0].at("total_size_bytes").to_number<std::uint64_t>(), 110u + 192);
  const auto& best = report.at("org_stats").as_array()[0].as_object();
  EXPECT_EQ(best.at("hit_rate").as_double(), 75.0);
  EXPECT_EQ(best.at("total_requests").to_number<std::uint64_t>(), 4u);
  EXPECT_EQ(best.at("cache_efficiency_score").as_double(), 7.5);
  EXPECT_EQ(report.at("system_org_stats").at("is_system_org"), true);
  EXPECT_EQ(report.at("global_stats").at("total_requests").to_number<std::uint64_t>(), 4u);
  ::unsetenv("CORVANE__OPERATOR_EMAIL_DOMAIN");
}

}  // namespace
}  // namespace corvane::managed_api
