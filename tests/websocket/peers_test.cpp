// The gateway of a real `corvane server` with real peers: python3-websockets clients (session
// protocol, interface frames, an HTTP request's publish on the node's organization, sizes, the
// connection limit), paho over /mqtt bridged to the MQTT proxy while mosquitto_pub publishes
// over TCP, and a headless Chromium page driven over the DevTools protocol. A missing peer skips
// its test unless CORVANE_TEST_SERVICES_REQUIRED.

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "program/process_support.hpp"
#include "websocket/support.hpp"
#include "support/pg_service.hpp"
#include "support/loopback_connect.hpp"

namespace corvane::websocket::testing {
namespace {

using corvane::testing::PortHolder;
using corvane::testing::Process;
using corvane::testing::TempDir;
using namespace std::chrono_literals;

std::filesystem::path source_dir() {
  const char* root = std::getenv("CORVANE_SOURCE_DIR");
  return std::filesystem::path(root ? root : ".");
}

bool available(const std::string& check) {
  return std::system((check + " >/dev/null 2>&1").c_str()) == 0;
}

#define REQUIRE_PEER(check, what)                                                       \
  if (!available(check)) {                                                              \
    if (postgres::testing::services_required()) FAIL() << what << " is not installed"; \
    GTEST_SKIP() << what << " is not installed";                                         \
  }

// The scenario's exit status with what it printed.
std::pair<int, std::string> run_peer(const std::vector<std::string>& args) {
  std::string command = "/usr/bin/python3 " +
                        (source_dir() / "tests" / "websocket" / "peers" / "ws_peers.py").string();
  for (const auto& arg : args) command += " " + arg;
  command += " 2>&1";
  std::string out;
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {-1, "popen failed"};
  std::array<char, 4096> buffer{};
  while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) out.append(buffer.data(), n);
  const int status = ::pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

bool port_open(int port) {
  const int fd = corvane::testing::connect_loopback(port);
  if (fd >= 0) ::close(fd);
  return fd >= 0;
}

// `corvane server` on free loopback ports (the MQTT system's too), with the examples directory
// or another configuration directory.
class Server {
 public:
  Server(const TempDir& dir, std::vector<std::pair<std::string, std::string>> env,
         int port = 0, std::filesystem::path configs = source_dir() / "examples") {
    PortHolder http, v4, v5, b4, b5;
    http_ = port != 0 ? port : http.port();
    v4_ = v4.port();
    env.emplace_back("CX_MQTT_V4_PORT", std::to_string(v4.port()));
    env.emplace_back("CX_MQTT_V5_PORT", std::to_string(v5.port()));
    env.emplace_back("CX_MQTT_V4_BACKEND_PORT", std::to_string(b4.port()));
    env.emplace_back("CX_MQTT_V5_BACKEND_PORT", std::to_string(b5.port()));
    env.emplace_back("CORVANE_LOG_LVL", "ERROR");
    http.release();
    v4.release();
    v5.release();
    b4.release();
    b5.release();
    process_.emplace(std::vector<std::string>{"server", "--config-dir", configs.string(),
                                              "--address", "127.0.0.1", "--port",
                                              std::to_string(http_), "--metrics-address", "off"},
                     dir.path(), env);
    live_ = static_cast<bool>(corvane::testing::wait_until_live(*process_, http_));
  }
  bool live() const { return live_; }
  std::string port() const { return std::to_string(http_); }
  int v4() const { return v4_; }
  std::string log() { return process_->out() + process_->err(); }
  void signal(int number) { process_->signal(number); }

 private:
  int http_ = 0;
  int v4_ = 0;
  bool live_ = false;
  std::optional<Process> process_;
};

constexpr const char* kWebsockets = "/usr/bin/python3 -c 'import websockets'";

TEST(Peers, ExamplesServeTheSessionProtocolAndInterfaceFrames) {
  REQUIRE_PEER(kWebsockets, "python3-websockets");
  TempDir dir;
  Server server(dir, {});
  ASSERT_TRUE(server.live()) << server.log();
  auto [status, out] = run_peer({"session", server.port()});
  EXPECT_EQ(status, 0) << out << server.log();
}

// A node whose interface lets an authorizer refuse the channel admin: a client subscribed to "#"
// receives the other channels' messages, never admin's.
TEST(Peers, AWildcardReachesOnlyTheChannelsTheAuthorizerAllows) {
  REQUIRE_PEER(kWebsockets, "python3-websockets");
  TempDir dir;
  const auto configs = dir.path() / "configs";
  std::filesystem::create_directory(configs);
  std::ofstream(configs / "staff.yaml") << R"(name: staff
interfaces:
  chat:
    ws: "on"
    actions:
      - {name: Echo, json_output: {echo: a|body|}}
  staff:
    ws: "on"
    subscribe_authorizer: not-admin
    actions:
      - {name: Echo, json_output: {echo: a|body|}}
  not-admin:
    actions:
      - name: Check
        json_output: {channel: a|body::channel|}
        assert:
          tests: [{value: channel, is_not_equal_to: admin}]
          http_code_on_error: 403
  notify:
    method: POST
    route: /staff/notify
    actions:
      - name: Publish
        ws_publish: {channels: a|body::channel|, data: {text: a|body::text|}}
)";
  Server server(dir, {}, 0, configs);
  ASSERT_TRUE(server.live()) << server.log();
  auto [status, out] = run_peer({"wildcards", server.port()});
  EXPECT_EQ(status, 0) << out << server.log();
}

TEST(Peers, FrameSizesAndTheConnectionLimit) {
  REQUIRE_PEER(kWebsockets, "python3-websockets");
  TempDir dir;
  Server server(dir, {{"CORVANE__WS_MAX_FRAME_BYTES", "1000"}, {"CORVANE__WS_MAX_CONN_PER_ORG", "3"}});
  ASSERT_TRUE(server.live()) << server.log();
  auto [sizes, sizes_out] = run_peer({"sizes", server.port(), "1000"});
  EXPECT_EQ(sizes, 0) << sizes_out << server.log();
  auto [limit, limit_out] = run_peer({"refusals", server.port(), "3"});
  EXPECT_EQ(limit, 0) << limit_out << server.log();
}

TEST(Peers, ARegistrationRefusalNamesItsBound) {
  REQUIRE_PEER(kWebsockets, "python3-websockets");
  TempDir dir;
  Server server(dir, {{"CORVANE__RT_MAX_ORGS", "1"}});
  ASSERT_TRUE(server.live()) << server.log();
  auto [status, out] = run_peer({"node-full", server.port()});
  EXPECT_EQ(status, 0) << out << server.log();
}

// The sweep closes an idle connection, and an active one at the end of its lifetime: the client
// reads a Close frame each time, not only the end of the TCP connection.
TEST(Peers, SweptConnectionsGetACloseFrame) {
  REQUIRE_PEER(kWebsockets, "python3-websockets");
  const std::vector<std::pair<std::vector<std::pair<std::string, std::string>>, std::string>> cases =
      {{{{"CORVANE__WS_IDLE_TIMEOUT_SECS", "1"}}, "idle"},
       {{{"CORVANE__WS_MAX_LIFETIME_SECS", "2"}}, "active"}};
  for (auto [env, mode] : cases) {
    TempDir dir;
    env.emplace_back("CORVANE__WS_CLEANUP_SECS", "1");
    Server server(dir, env);
    ASSERT_TRUE(server.live()) << server.log();
    auto [status, out] = run_peer({"swept", server.port(), mode});
    EXPECT_EQ(status, 0) << mode << ": " << out << server.log();
  }
}

TEST(Peers, PahoOverMqttWebSocketReceivesAPublishOverTcp) {
  REQUIRE_PEER(kWebsockets, "python3-websockets");
  REQUIRE_PEER("/usr/bin/python3 -c 'import paho.mqtt.client'", "python3-paho-mqtt");
  REQUIRE_PEER("command -v mosquitto_pub", "mosquitto_pub");
  TempDir dir;
  Server server(dir, {{"CX_MQTT_ALLOW_ANONYMOUS", "1"}, {"CX_MQTT_MAX_CONNECTIONS_PER_ORG", "10"}});
  ASSERT_TRUE(server.live()) << server.log();
  // The MQTT proxy listens a moment after the HTTP server.
  for (int i = 0; i < 200 && !port_open(server.v4()); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(port_open(server.v4())) << server.log();
  auto [bridge, bridge_out] = run_peer({"mqtt-bridge", server.port(), std::to_string(server.v4())});
  EXPECT_EQ(bridge, 0) << bridge_out << server.log();
  auto [closes, closes_out] = run_peer({"mqtt-closes", server.port()});
  EXPECT_EQ(closes, 0) << closes_out;
}

TEST(Peers, AChromiumPageSubscribesAndShowsAMessage) {
  REQUIRE_PEER(kWebsockets, "python3-websockets");
  REQUIRE_PEER("command -v chromium", "chromium");
  TempDir dir;
  Server server(dir, {});
  ASSERT_TRUE(server.live()) << server.log();
  PortHolder debug;
  const std::string debug_port = std::to_string(debug.port());
  debug.release();
  auto [status, out] = run_peer({"browser", server.port(), debug_port});
  EXPECT_EQ(status, 0) << out << server.log();
}

// Nodes of one mesh on loopback: each lists the others as static peers.
struct Mesh {
  explicit Mesh(std::size_t nodes, std::vector<std::string> tokens) {
    std::vector<int> ports;
    for (std::size_t i = 0; i < nodes; ++i) {
      PortHolder holder;
      ports.push_back(holder.port());
      holder.release();
    }
    for (std::size_t i = 0; i < nodes; ++i) {
      std::string peers;
      for (std::size_t j = 0; j < nodes; ++j) {
        if (j == i) continue;
        if (!peers.empty()) peers += ",";
        peers += "127.0.0.1:" + std::to_string(ports[j]);
      }
      dirs.push_back(std::make_unique<TempDir>());
      servers.push_back(std::make_unique<Server>(
          *dirs.back(),
          std::vector<std::pair<std::string, std::string>>{
              {"CORVANE__WS_MESH_TOKEN", tokens[i]},
              {"CORVANE__WS_MESH_PEERS", peers},
              {"CORVANE__WS_MESH_SELF", "127.0.0.1:" + std::to_string(ports[i])},
              {"CORVANE__WS_MESH_REFRESH_SECS", "2"},
              {"CORVANE__WS_MESH_GOSSIP_SECS", "2"}},
          ports[i]));
    }
  }
  std::vector<std::unique_ptr<TempDir>> dirs;
  std::vector<std::unique_ptr<Server>> servers;
};

// A publish goes to the peers whose last announcement lists its channel: the nodes announce
// their channels every 2 s, so two rounds pass after the clients subscribe before a publish.
constexpr auto kGossipRounds = std::chrono::milliseconds(4500);

constexpr std::string_view kMeshOrg = "6c1b2a39-0d4e-4f5a-8b6c-7d8e9f0a1b2c";

std::unique_ptr<Client> subscribed_client(Server& server) {
  auto client = Client::open(static_cast<std::uint16_t>(std::stoi(server.port())),
                             "/ws/" + std::string(kMeshOrg) + "/production/chat");
  if (!client) return nullptr;
  client->text(R"({"cx_subscribe":"mesh"})");
  EXPECT_EQ(client->next_json(), json(R"({"cx_subscribed":["mesh"]})"));
  return client;
}

// Publishes on one node; every receiver gets the message once, the silent ones never.
void publish_and_expect(Client& publisher, std::vector<Client*> receivers,
                        std::vector<Client*> silent, int n) {
  const std::string data = "{\"n\":" + std::to_string(n) + "}";
  publisher.text(R"({"cx_publish":{"channels":"mesh","data":)" + data + "}}");
  EXPECT_EQ(publisher.next_json(), json(R"({"cx_published":["mesh"],"delivered":1})"));
  for (auto* receiver : receivers) {
    EXPECT_EQ(receiver->next_json(30s), json(R"({"cx_channel":"mesh","data":)" + data + "}"));
  }
  // Each node delivers once: nothing follows.
  for (auto* receiver : receivers) EXPECT_FALSE(receiver->next(500ms)) << "a second delivery";
  for (auto* receiver : silent) EXPECT_FALSE(receiver->next(500ms)) << "a node outside the mesh";
}

// One subscribed client per node of the mesh, once the gossip has announced them all; none when
// a node did not start or a client could not subscribe.
std::vector<std::unique_ptr<Client>> subscribed_clients(Mesh& mesh) {
  std::vector<std::unique_ptr<Client>> clients;
  for (auto& server : mesh.servers) {
    EXPECT_TRUE(server->live()) << server->log();
    if (!server->live()) return {};
    clients.push_back(subscribed_client(*server));
    if (!clients.back()) return {};
  }
  std::this_thread::sleep_for(kGossipRounds);
  return clients;
}

// The head of what the server answers a request sent on a connection of its own (what came
// before the server closed, or thirty seconds passed: a bound that only ends the wait).
std::string answer_head(int port, const std::string& request) {
  const int fd = corvane::testing::connect_loopback(port);
  std::string received;
  if (fd >= 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (received.find("\r\n\r\n") == std::string::npos &&
           std::chrono::steady_clock::now() < until) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buffer[4096];
      const auto n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      received.append(buffer, static_cast<std::size_t>(n));
    }
  }
  if (fd >= 0) ::close(fd);
  return received.substr(0, received.find("\r\n\r\n"));
}

// RFC 6455 section 4.2.1: an upgrade whose Sec-WebSocket-Key is missing, given twice or not the
// base64 of 16 bytes is answered 400, on the realtime routes and on /mqtt alike; with one proper
// key both answer 101.
TEST(Peers, AnUpgradeWithoutOneProperKeyIs400) {
  TempDir dir;
  const auto configs = dir.path() / "configs";
  std::filesystem::create_directory(configs);
  std::ofstream(configs / "live.yaml")
      << "name: live\ninterfaces:\n  live:\n    ws: \"on\"\n"
         "    actions:\n      - {name: Echo, json_output: a|body|}\n";
  Server server(dir, {}, 0, configs);
  ASSERT_TRUE(server.live()) << server.log();
  const std::string good = "dGhlIHNhbXBsZSBub25jZQ==";
  struct Case {
    std::string keys;  // the key header lines
    bool upgrades;
  };
  const Case cases[] = {
      {"Sec-WebSocket-Key: " + good + "\r\n", true},
      {"", false},
      {"Sec-WebSocket-Key: !!!\r\n", false},
      {"Sec-WebSocket-Key: AAAAAAAAAAAAAAAAAAAA\r\n", false},        // 15 bytes
      {"Sec-WebSocket-Key: AAAAAAAAAAAAAAAAAAAAAAAA\r\n", false},    // 18 bytes
      {"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZR==\r\n", false},    // bits past the 16th byte
      {"Sec-WebSocket-Key: " + good + "\r\nSec-WebSocket-Key: " + good + "\r\n", false},
  };
  for (const std::string path :
       {"/ws/3b2f1e0d-9c8b-4a7f-8e6d-5c4b3a291807/production/live", "/mqtt"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(path + " " + c.keys);
      const auto head = answer_head(
          std::stoi(server.port()),
          "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\n"
          "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: mqtt\r\n" +
              c.keys + "\r\n");
      EXPECT_TRUE(head.starts_with(c.upgrades ? "HTTP/1.1 101 " : "HTTP/1.1 400 ")) << head;
    }
  }
}

TEST(MeshNodes, APublishReachesEveryNodeOnceAndNoNodeWithAnotherToken) {
  {
    Mesh two(2, {"mesh-secret", "mesh-secret"});
    auto clients = subscribed_clients(two);
    ASSERT_EQ(clients.size(), 2u);
    publish_and_expect(*clients[0], {clients[0].get(), clients[1].get()}, {}, 1);
  }
  // Three nodes of one token and a fourth, listed by the first, with another token.
  Mesh four(4, {"mesh-secret", "mesh-secret", "mesh-secret", "other-secret"});
  auto clients = subscribed_clients(four);
  ASSERT_EQ(clients.size(), 4u);
  publish_and_expect(*clients[0], {clients[0].get(), clients[1].get(), clients[2].get()},
                     {clients[3].get()}, 2);
  publish_and_expect(*clients[2], {clients[0].get(), clients[1].get(), clients[2].get()},
                     {clients[3].get()}, 3);
}

// A peer paused past the 3-second time-out of a delivery takes every attempt into its socket
// backlog and reads them all when it wakes: it publishes each message once all the same.
TEST(MeshNodes, APeerPausedPastTheRetriesDeliversEachPublishOnceWhenItWakes) {
  Mesh two(2, {"mesh-secret", "mesh-secret"});
  auto clients = subscribed_clients(two);
  ASSERT_EQ(clients.size(), 2u);
  auto& a = clients[0];
  auto& b = clients[1];
  two.servers[1]->signal(SIGSTOP);
  for (int n = 1; n <= 2; ++n) {
    const std::string data = "{\"n\":" + std::to_string(n) + "}";
    a->text(R"({"cx_publish":{"channels":"mesh","data":)" + data + "}}");
    EXPECT_EQ(a->next_json(), json(R"({"cx_published":["mesh"],"delivered":1})"));
    EXPECT_EQ(a->next_json(), json(R"({"cx_channel":"mesh","data":)" + data + "}"));
  }
  // Three attempts of 3 s each and their pauses, all of them sent into the sleeping peer.
  std::this_thread::sleep_for(10s);
  two.servers[1]->signal(SIGCONT);
  // The two deliveries race each other once the peer wakes: either order.
  std::set<std::string> received;
  for (int n = 1; n <= 2; ++n) received.insert(boost::json::serialize(b->next_json(30s)));
  EXPECT_EQ(received, (std::set<std::string>{R"({"cx_channel":"mesh","data":{"n":1}})",
                                             R"({"cx_channel":"mesh","data":{"n":2}})"}));
  EXPECT_FALSE(b->next(1500ms)) << "a message delivered again";
}

}  // namespace
}  // namespace corvane::websocket::testing
