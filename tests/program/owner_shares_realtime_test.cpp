// The realtime hub's, the WebSocket gateway's and the MQTT side's shared structures with two
// owners, through the running `corvane`: a managed node with an organization B (its API key) and
// clients without credentials, and self-hosted servers where organization keys are namespaces.
// Each probe floods one structure as one owner and checks that the other owner's outcome is what
// it was; the tests beside them hold the cases of each structure that the probes leave out.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "managed_mode/managed_node.hpp"
#include "owner_shares.hpp"
#include "support/loopback_server.hpp"
#include "websocket/support.hpp"
#include "support/loopback_connect.hpp"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;
using managed_mode::testing::eventually;
using managed_mode::testing::LogStore;
using managed_mode::testing::ManagedPortLock;
using websocket::testing::Client;
using websocket::testing::Headers;

// ---- a managed node with organization B ----

constexpr const char* kRealtimeConfig =
    R"({"name":"live","interfaces":{"chat":{"ws":"on","actions":[{"name":"echo",)"
    R"("json_output":{"echo":"a|body|"}}]}}})";

// A managed node whose organization B (`org`) holds one API key, serving a WebSocket interface.
struct RealtimeNode : managed_mode::testing::ManagedNode {
  void TestBody() override {}

  std::string api_key = to_string(new_uuid_v4());
  LogStore store;
  std::optional<ManagedPortLock> port_lock;
  std::optional<Process> process;

  // False (with a test failure) when the node could not be started.
  bool start(std::vector<std::pair<std::string, std::string>> env = {}) {
    SetUp();
    if (::testing::Test::HasFatalFailure() || ::testing::Test::IsSkipped()) return false;
    control_plane(kRealtimeConfig);
    query("INSERT INTO " + role + ".cx_api_keys (api_key, organization_uuid) VALUES "
              "($1::uuid, $2::uuid)",
          {boost::json::value(api_key), boost::json::value(org)});
    const auto sealed = bundle(true);
    auto environment = this->environment(sealed, store);
    for (auto& entry : env) environment.push_back(std::move(entry));
    port_lock.emplace();
    process.emplace(std::vector<std::string>{}, dir.path(), environment, in_dir());
    const bool up = eventually(
        [] { return http_request(8081, "GET", "/livez").status == 200; }, 60s);
    EXPECT_TRUE(up) << process->out() << process->err();
    return up;
  }
  ~RealtimeNode() override {
    process.reset();
    port_lock.reset();
    TearDown();
  }

  std::string route(std::string_view organization) const {
    return "/ws/" + std::string(organization) + "/production/chat";
  }
  std::unique_ptr<Client> open(std::string_view organization, Headers headers,
                               unsigned* refusal = nullptr) const {
    return Client::open(8081, route(organization), std::move(headers), refusal);
  }
  Headers with_key() const { return {{"x-api-key", api_key}}; }

  // A connection that was admitted and registered: its frame runs the interface. The upgrade is
  // answered before the connection registers, and a registration over the limit ends it with the
  // refusal frame instead.
  std::unique_ptr<Client> admitted(std::string_view organization, Headers headers) const {
    auto client = open(organization, std::move(headers));
    if (!client) return nullptr;
    client->text("ping");
    while (auto frame = client->next(10s)) {
      if (frame->find("connection limit reached") != std::string::npos) return nullptr;
      if (frame->find("echo") != std::string::npos) return client;
    }
    return nullptr;
  }
  std::string log() const { return process ? process->out() + process->err() : std::string(); }
};

std::string upper(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Connections a managed node could not verify (a bearer value that is no API key, admitted for
// the interfaces to check) are no connections of the organization their path names: they count
// under their client address, with a share of their own. The organization's own API-key clients
// count under its UUID as a value, however the path spells it. Before, five such sockets took
// B's whole limit (B's key then got 429), and every spelling of B's UUID had a limit of its own.
TEST(WebSocketOwners, UnverifiedConnectionsCountApartAndEverySpellingIsOneOrganization) {
  RealtimeNode node;
  if (!node.start({{"CORVANE__WS_MAX_CONN_PER_ORG", "2"}})) return;
  const std::string b = node.org;
  const Headers unverified{{"authorization", "Bearer not-a-key"}};
  std::vector<std::unique_ptr<Client>> held;
  for (int i = 0; i < 2; ++i) {
    held.push_back(node.admitted(b, unverified));
    ASSERT_TRUE(held.back()) << node.log();
  }
  // The third from the same address is past that address's share, whatever path it names.
  EXPECT_FALSE(node.admitted(b, unverified));

  // B's own clients are admitted up to B's limit, in two spellings of its UUID.
  held.push_back(node.admitted(b, node.with_key()));
  EXPECT_TRUE(held.back()) << "B's API key was refused beside unverified sockets\n" << node.log();
  held.push_back(node.admitted(upper(b), node.with_key()));
  EXPECT_TRUE(held.back()) << node.log();
  std::string bare = b;
  std::erase(bare, '-');
  EXPECT_FALSE(node.admitted(bare, node.with_key()))
      << "a third spelling of B's UUID was not bounded by B's limit";
}

// The flood: sockets without a verified credential on B's path, as many as the attacker's address
// may hold and more; B's API-key client is still admitted.
CORVANE_OWNER_SHARE_PROBE(websocket_connections, "WebSocket connections per owner") {
  RealtimeNode node;
  if (!node.start()) return;
  std::vector<std::unique_ptr<Client>> flood;
  for (int i = 0; i < 8; ++i) {
    auto client = node.admitted(node.org, {{"authorization", "Bearer forged." + std::to_string(i)}});
    if (client) flood.push_back(std::move(client));
  }
  EXPECT_LE(flood.size(), 5u);
  auto own = node.admitted(node.org, node.with_key());
  EXPECT_TRUE(own) << "B's API-key client was refused beside the flood\n" << node.log();
}

// Keys guessed without credentials, each refused, are filed nowhere: B's cache keeps its room for
// B's own verdicts. Before, each refusal was cached in B's space, and 110 of them took all 100 of
// B's keys (B's own writes then failed with "Organization key limit exceeded").
CORVANE_OWNER_SHARE_PROBE(websocket_key_verdicts, "WebSocket API-key verdicts") {
  RealtimeNode node;
  if (!node.start()) return;
  for (int i = 0; i < 110; ++i) {
    const auto refused = websocket::testing::plain_request(
        8081, node.route(node.org), {{"x-api-key", to_string(new_uuid_v4())}});
    ASSERT_EQ(refused.status, 401u) << i;
  }
  auto own = node.admitted(node.org, node.with_key());
  EXPECT_TRUE(own) << node.log();
  EXPECT_EQ(node.log().find("Organization key limit exceeded"), std::string::npos) << node.log();
}

// ---- a self-hosted server, where organization keys are namespaces ----

constexpr const char* kChatConfig = R"(name: live
interfaces:
  chat:
    ws: "on"
    actions:
      - name: Echo
        hide_metrics: true
        json_output:
          echo: a|body|
)";

constexpr const char* kMeshToken = "mesh-secret-for-tests";

using Env = std::vector<std::pair<std::string, std::string>>;

class SelfHosted {
 public:
  explicit SelfHosted(Env env) {
    std::filesystem::create_directories(dir_.path() / "configs");
    std::ofstream(dir_.path() / "configs" / "live.yaml") << kChatConfig;
    PortHolder http, udp;
    port_ = http.port();
    use_free_mqtt_ports(env);
    const std::vector<std::string> args{
        "server", "--config-dir", (dir_.path() / "configs").string(), "--address", "127.0.0.1",
        "--port", std::to_string(port_), "--metrics-address", "off", "--udp-port",
        std::to_string(udp.port())};
    for (auto* held : {&http, &udp}) held->release();
    process_.emplace(args, dir_.path(), env);
    live_ = static_cast<bool>(wait_until_live(*process_, port_));
    EXPECT_TRUE(live_) << log();
  }
  bool live() const { return live_; }
  int port() const { return port_; }
  std::string log() const { return process_->out() + process_->err(); }

  std::unique_ptr<Client> open(std::string_view organization) const {
    return Client::open(static_cast<std::uint16_t>(port_),
                        "/ws/" + std::string(organization) + "/production/chat");
  }

 private:
  TempDir dir_;
  int port_ = 0;
  bool live_ = false;
  std::optional<Process> process_;
};

// Publishes each value to the channel and waits for the last acknowledgement.
void publish_all(Client& client, std::string_view channel, const std::vector<std::string>& data) {
  for (const auto& value : data) {
    client.text(R"({"cx_publish":{"channels":")" + std::string(channel) + R"(","data":)" +
                value + "}}");
  }
  std::size_t acknowledged = 0;
  while (acknowledged < data.size()) {
    auto frame = client.next(10s);
    if (!frame) break;
    if (frame->find("cx_published") != std::string::npos) ++acknowledged;
  }
  EXPECT_EQ(acknowledged, data.size()) << channel;
}

// What a subscriber of `channel` with `history` replayed is sent of the channel's history.
std::vector<std::string> replayed(const SelfHosted& server, std::string_view organization,
                                  std::string_view channel) {
  auto client = server.open(organization);
  EXPECT_TRUE(client) << server.log();
  std::vector<std::string> out;
  if (!client) return out;
  client->text(R"({"cx_subscribe":")" + std::string(channel) + R"(","history":100})");
  while (auto frame = client->next(1s)) {
    auto value = boost::json::parse(*frame);
    if (value.as_object().contains("cx_history")) {
      out.push_back(boost::json::serialize(value.as_object().at("data")));
    }
  }
  return out;
}

std::vector<std::string> filler(int count, std::size_t bytes) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) {
    out.push_back(R"({"n":)" + std::to_string(i) + R"(,"pad":")" + std::string(bytes, 'p') + "\"}");
  }
  return out;
}

// The channel history's bytes are shared per channel, organization and node, each full bound
// taking from the largest holder below it. Before, one node-wide budget dropped the oldest entries
// of any channel first: a flood on another channel, of the same organization or another, emptied
// a quiet channel's history.
TEST(RealtimeHistory, AFloodOnOtherChannelsLeavesAQuietChannelsHistory) {
  SelfHosted server(Env{{"CORVANE__WS_HISTORY_MAX_BYTES", "200000"}});
  if (!server.live()) return;
  const std::string b = "3f0c9a7e-5b1d-4e2a-8c6f-7d9e0a1b2c3d";
  auto quiet = server.open(b);
  ASSERT_TRUE(quiet) << server.log();
  publish_all(*quiet, "news", {R"({"headline":1})", R"({"headline":2})"});
  // 300 KB on another channel of the same organization, and 300 KB in another organization.
  auto own = server.open(b);
  auto other = server.open("another-organization");
  ASSERT_TRUE(own && other);
  publish_all(*own, "chatter", filler(150, 2000));
  publish_all(*other, "chatter", filler(150, 2000));
  EXPECT_EQ(replayed(server, b, "news"),
            (std::vector<std::string>{R"({"headline":1})", R"({"headline":2})"}));
  // The floods kept their newest entries within the node's bound.
  const auto kept = replayed(server, "another-organization", "chatter");
  ASSERT_FALSE(kept.empty());
  EXPECT_NE(kept.back().find(R"("n":149)"), std::string::npos);
}

CORVANE_OWNER_SHARE_PROBE(realtime_history, "Realtime channel history") {
  SelfHosted server(Env{{"CORVANE__WS_HISTORY_MAX_BYTES", "200000"}});
  if (!server.live()) return;
  const std::string b = "8e2d4f6a-1c3b-4d5e-9f70-a1b2c3d4e5f6";
  const std::string a = "1b2c3d4e-5f60-4a7b-8c9d-0e1f2a3b4c5d";
  auto client_b = server.open(b);
  ASSERT_TRUE(client_b);
  publish_all(*client_b, "orders", {"1", "2", "3"});
  // A floods its own channels, more than the node keeps.
  auto client_a = server.open(a);
  ASSERT_TRUE(client_a);
  for (const char* channel : {"x", "y", "z"}) publish_all(*client_a, channel, filler(60, 2000));
  EXPECT_EQ(replayed(server, b, "orders"), (std::vector<std::string>{"1", "2", "3"}));
}

// A's connections enter presence on as many channels as they may and more; B's member enters its
// own channel and is the only one listed there.
CORVANE_OWNER_SHARE_PROBE(realtime_presence, "Realtime presence") {
  SelfHosted server(Env{{"CORVANE__RT_MAX_PRESENCE_PER_CONN", "20"}});
  if (!server.live()) return;
  const std::string a = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
  const std::string b = "d4c3b2a1-f5e4-4b6a-9d8c-7b6a5f4e3d2c";
  std::vector<std::unique_ptr<Client>> flood;
  std::size_t refused = 0;
  for (int c = 0; c < 3; ++c) {
    flood.push_back(server.open(a));
    ASSERT_TRUE(flood.back());
    for (int i = 0; i < 25; ++i) {
      flood.back()->text(R"({"cx_presence_enter":{"channel":"room-)" + std::to_string(i) +
                         R"(","id":"a-)" + std::to_string(c) + R"("}})");
    }
    for (int i = 0; i < 25; ++i) {
      auto frame = flood.back()->next(5s);
      if (frame && frame->find("presence limit reached") != std::string::npos) ++refused;
    }
  }
  EXPECT_EQ(refused, 15u);
  auto own = server.open(b);
  ASSERT_TRUE(own);
  own->text(R"({"cx_presence_enter":{"channel":"room-1","id":"b-member"}})");
  auto entered = own->next(5s);
  ASSERT_TRUE(entered);
  EXPECT_NE(entered->find("cx_presence_entered"), std::string::npos) << *entered;
  own->text(R"({"cx_presence_get":{"channel":"room-1"}})");
  std::optional<boost::json::value> listing;
  while (auto frame = own->next(5s)) {
    auto value = boost::json::parse(*frame);
    if (value.as_object().contains("cx_presence")) {
      listing = value;
      break;
    }
  }
  ASSERT_TRUE(listing) << server.log();
  EXPECT_EQ(listing->at("cx_presence").at("members"),
            boost::json::parse(R"([{"id":"b-member","state":null}])"));
}

// A peer that answers nothing in time keeps every delivery to it in flight, up to a bound per
// peer. A's publishes towards it hold at most half of them, so B's publish still goes out. Before,
// A's flood held all of them and B's message was dropped for that peer.
CORVANE_OWNER_SHARE_PROBE(mesh_deliveries, "Mesh deliveries in flight per peer") {
  std::mutex mutex;
  std::vector<std::string> bodies;
  FakeServer slow_peer([&](const SeenRequest& request, corvane::testing::Connection& connection) {
    {
      std::lock_guard lock(mutex);
      bodies.push_back(request.body);
    }
    std::this_thread::sleep_for(5s);
    connection.reply(200, R"({"delivered":1})");
  });
  const auto seen = [&](std::string_view text) {
    std::lock_guard lock(mutex);
    return std::count_if(bodies.begin(), bodies.end(), [&](const std::string& body) {
      return body.find(text) != std::string::npos;
    });
  };
  SelfHosted server(Env{{"CORVANE__WS_MESH_TOKEN", kMeshToken},
                        {"CORVANE__WS_MESH_PEERS", "127.0.0.1:" + std::to_string(slow_peer.port())},
                        {"CORVANE__WS_MESH_MAX_INFLIGHT", "10"}});
  if (!server.live()) return;
  const std::string a = "6e5d4c3b-2a19-4f8e-9d7c-6b5a4f3e2d1c";
  const std::string b = "1c2d3e4f-5a6b-4c7d-8e9f-0a1b2c3d4e5f";
  auto client_a = server.open(a);
  ASSERT_TRUE(client_a);
  // The peer list is in place once A's first publish reaches the peer.
  bool reached = false;
  for (int i = 0; i < 100 && !reached; ++i) {
    publish_all(*client_a, "x", {"0"});
    reached = eventually([&] { return seen(a) > 0; }, 200ms);
  }
  ASSERT_TRUE(reached) << server.log();
  publish_all(*client_a, "x", filler(30, 10));
  auto client_b = server.open(b);
  ASSERT_TRUE(client_b);
  publish_all(*client_b, "orders", {R"({"order":1})"});
  EXPECT_TRUE(eventually([&] { return seen(b) > 0; }, 5s))
      << "B's publish did not go out to the peer beside A's flood";
}

// ---- the mesh's duplicate window ----

std::string mesh_publish(std::string_view org, std::string_view channel, std::string_view data,
                         std::string_view id) {
  return boost::json::serialize(boost::json::object{
      {"org", org}, {"channels", channel.empty() ? boost::json::array{} : boost::json::array{channel}},
      {"data", boost::json::parse(data)}, {"retain", false}, {"id", id}});
}

HttpAnswer post_mesh(const SelfHosted& server, std::string_view path, const std::string& body) {
  return http_request(server.port(), "POST", std::string(path), body, "application/json",
                      std::nullopt, {{"x-cx-mesh-token", kMeshToken}});
}

// POSTs every body to `path` on one kept-alive connection, all written before the answers are
// read; the number of 200 answers.
std::size_t post_pipelined(int port, std::string_view path, const std::vector<std::string>& bodies) {
  const int fd = connect_loopback(port);
  if (fd < 0) return 0;
  std::thread writer([&] {
    std::string batch;
    for (std::size_t i = 0; i < bodies.size(); ++i) {
      batch += "POST " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nx-cx-mesh-token: " +
               kMeshToken + "\r\nContent-Type: application/json\r\nContent-Length: " +
               std::to_string(bodies[i].size()) + "\r\n\r\n" + bodies[i];
      if (batch.size() < 65536 && i + 1 < bodies.size()) continue;
      for (std::size_t sent = 0; sent < batch.size();) {
        const auto n = ::send(fd, batch.data() + sent, batch.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
      }
      batch.clear();
    }
  });
  std::size_t answered = 0;
  std::string tail;
  const auto until = std::chrono::steady_clock::now() + 120s;
  while (answered < bodies.size() && std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    char buffer[65536];
    const auto n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    tail.append(buffer, static_cast<std::size_t>(n));
    for (std::size_t at; (at = tail.find("HTTP/1.1 200")) != std::string::npos;) {
      ++answered;
      tail.erase(0, at + 12);
    }
    if (tail.size() > 12) tail.erase(0, tail.size() - 12);
  }
  ::shutdown(fd, SHUT_RDWR);
  writer.join();
  ::close(fd);
  return answered;
}

// The live messages a subscriber is sent within the time.
std::vector<std::string> live_messages(Client& client, std::chrono::milliseconds within) {
  std::vector<std::string> out;
  while (auto frame = client.next(within)) {
    auto value = boost::json::parse(*frame);
    if (value.as_object().contains("cx_channel") && !value.as_object().contains("cx_history")) {
      out.push_back(boost::json::serialize(value.as_object().at("data")));
    }
  }
  return out;
}

std::unique_ptr<Client> subscriber(const SelfHosted& server, std::string_view org,
                                   std::string_view channel) {
  auto client = server.open(org);
  EXPECT_TRUE(client) << server.log();
  if (!client) return client;
  client->text(R"({"cx_subscribe":")" + std::string(channel) + R"("})");
  auto ack = client->next(5s);
  EXPECT_TRUE(ack && ack->find("cx_subscribed") != std::string::npos);
  return client;
}

// A peer's publish is published once per id for its organization and kind. Before, one window of
// hashed ids served every organization and both kinds: an id used for one organization, or by an
// MQTT publish, suppressed another organization's WebSocket publish with the same id.
TEST(MeshDuplicateWindow, AnIdIsOnePublishOfItsOrganizationAndKind) {
  SelfHosted server(Env{{"CORVANE__WS_MESH_TOKEN", kMeshToken}});
  if (!server.live()) return;
  const std::string one = "5a6b7c8d-9e0f-4a1b-8c2d-3e4f5a6b7c8d";
  const std::string two = "9d8c7b6a-5f4e-4d3c-9b2a-1f0e9d8c7b6a";
  auto watcher = subscriber(server, two, "news");
  ASSERT_TRUE(watcher);
  EXPECT_EQ(post_mesh(server, "/internal/ws/publish", mesh_publish(one, "news", "1", "shared")).status,
            200);
  EXPECT_EQ(post_mesh(server, "/internal/ws/publish", mesh_publish(two, "news", "2", "shared")).status,
            200);
  const std::string mqtt = R"({"org":")" + two +
                           R"(","topics":["t"],"payload_b64":"eA==","qos":0,"retain":false,"id":"kind"})";
  EXPECT_EQ(post_mesh(server, "/internal/mqtt/publish", mqtt).status, 200);
  EXPECT_EQ(post_mesh(server, "/internal/ws/publish", mesh_publish(two, "news", "3", "kind")).status,
            200);
  // A repeat within the organization and kind is still one publish; so is another spelling of
  // the organization's UUID.
  std::string upper = two;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(post_mesh(server, "/internal/ws/publish", mesh_publish(two, "news", "4", "shared")).status,
            200);
  EXPECT_EQ(post_mesh(server, "/internal/ws/publish", mesh_publish(upper, "news", "5", "kind")).status,
            200);
  EXPECT_EQ(live_messages(*watcher, 1s), (std::vector<std::string>{"2", "3"})) << server.log();
}

CORVANE_OWNER_SHARE_PROBE(mesh_duplicate_window, "Mesh duplicate-id window") {
  SelfHosted server(Env{{"CORVANE__WS_MESH_TOKEN", kMeshToken}});
  if (!server.live()) return;
  const std::string a = "2e3f4a5b-6c7d-4e8f-9a0b-1c2d3e4f5a6b";
  const std::string b = "7c6b5a4f-3e2d-4c1b-8a09-f8e7d6c5b4a3";
  auto watcher = subscriber(server, b, "orders");
  ASSERT_TRUE(watcher);
  ASSERT_EQ(post_mesh(server, "/internal/ws/publish", mesh_publish(b, "orders", "1", "b-1")).status,
            200);
  // A's peers send more ids than the whole window keeps (its publishes reach no channel).
  std::vector<std::string> flood;
  for (int i = 0; i < 70'000; ++i) flood.push_back(mesh_publish(a, "", "0", "a-" + std::to_string(i)));
  EXPECT_EQ(post_pipelined(server.port(), "/internal/ws/publish", flood), flood.size());
  // B's delivery, attempted once more, is still the publish it was.
  ASSERT_EQ(post_mesh(server, "/internal/ws/publish", mesh_publish(b, "orders", "1", "b-1")).status,
            200);
  EXPECT_EQ(live_messages(*watcher, 1s), std::vector<std::string>{"1"});
}

}  // namespace
}  // namespace corvane::testing
