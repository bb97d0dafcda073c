// The network policy judges every road's runs by their client, through the running `corvane
// server`: a WebSocket frame as a request of the client the upgrade came from (its allow and deny
// lists, its rate limit, which counts frames and requests together, the proxies it trusts), an
// MQTT publish, on a plain connection or over /mqtt, as one of its connection's client; the node's
// own runs (its schedule, `corvane cli`) pass an allow list that admits nobody. And on a managed
// node each organization's policy judges its own interfaces' frames and publishes.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "mqtt/server_support.hpp"
#include "mqtt/support.hpp"
#include "owner_nodes.hpp"
#include "process_support.hpp"
#include "raw_client.hpp"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;
using mqtt::testing::mqtt_connect;
using mqtt::testing::mqtt_packet;
using mqtt::testing::mqtt_string;

constexpr const char* kOrganization = "3b2f1e0d-9c8b-4a7f-8e6d-5c4b3a291807";

constexpr std::string_view kGates = R"(name: gates
interfaces:
  allowing:
    ws: "on"
    network:
      ip: {allow: [127.0.0.2]}
      on_deny: {status: 451, body: {error: not for you}}
    actions: &echo
      - {name: Echo, hide_metrics: true, json_output: a|body|}
  denying:
    ws: "on"
    network: {ip: {deny: [127.0.0.4]}}
    actions: *echo
  limited:
    ws: "on"
    network: {rate_limit: {requests: 2, window: 60s}}
    actions: *echo
  proxied:
    ws: "on"
    network:
      trusted_proxies: [127.0.0.1]
      ip: {allow: [198.51.100.7]}
    actions: *echo
  channels:
    ws: "on"
    subscribe_authorizer: gatekeeper
    actions: *echo
  gatekeeper:
    network: {ip: {allow: [127.0.0.2]}}
    actions:
      - {name: Allow, hide_metrics: true, json_output: true}
)";

// A directory of the one configuration `text`, and `corvane server` over it on a free port, its
// MQTT listeners on free ports of their own (`serve` starts it and waits until it answers).
struct OneConfiguration {
  TempDir dir;
  std::filesystem::path configs = dir.path() / "configs";
  int port = free_server_port();
  std::unique_ptr<Process> server;

  explicit OneConfiguration(std::string_view text) {
    std::filesystem::create_directory(configs);
    std::ofstream(configs / "one.yaml") << text;
  }
  ::testing::AssertionResult serve() {
    std::vector<std::pair<std::string, std::string>> env;
    use_free_mqtt_ports(env);
    server = std::make_unique<Process>(
        std::vector<std::string>{"server", "--config-dir", configs.string(), "--address",
                                 "127.0.0.1", "--port", std::to_string(port),
                                 "--metrics-address", "off"},
        dir.path(), env);
    return wait_until_live(*server, port);
  }
};

// The upgrade to the route of `interface` (and its query) of `organization`, with further header
// lines.
std::string upgrade_to(std::string_view organization, std::string_view interface,
                       std::string_view headers = {}) {
  return "GET /ws/" + std::string(organization) + "/production/" + std::string(interface) +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
         std::string(headers) + "\r\n";
}

// A WebSocket from `from` upgraded with `upgrade`; null when the server did not upgrade it.
std::unique_ptr<Client> open_socket(int port, const char* from, const std::string& upgrade) {
  auto client = std::make_unique<Client>(port, from);
  if (!client->connected() || !client->send_text(upgrade) || !upgraded(*client)) return nullptr;
  return client;
}

// An echo's answer to the frame {"n":n}.
std::string echoed(int n) {
  return R"({"data":{"Echo":{"data":{"n":)" + std::to_string(n) + "}}}}";
}

// Whether `answers` come in `received` in this order.
bool in_order(const std::string& received, const std::vector<std::string>& answers) {
  std::size_t at = 0;
  for (const auto& answer : answers) {
    at = received.find(answer, at);
    if (at == std::string::npos) return false;
    at += answer.size();
  }
  return true;
}

// The answer of one request from `from`, head and body as they came.
std::string request_from(int port, const char* from, std::string_view target) {
  Client client(port, from);
  client.send_text("GET " + std::string(target) +
                   " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  client.wait_closed(30s);
  return client.received();
}

struct FrameCase {
  const char* label;
  const char* route;    // the interface, with the upgrade's query
  const char* from;
  const char* headers;  // of the upgrade
  std::vector<std::string> frames;
  std::vector<std::string> answers;
};

// Each frame runs as a request of the upgrade's client: the allow list, the deny list, the rate
// limit and the proxies the policy trusts decide it, and a refused frame is answered with the deny
// body an HTTP request gets. The rate limit counts the client's frames and requests together. A
// channel's authorizer runs for that client too.
TEST(NetworkRoads, EachFrameIsJudgedAsARequestOfItsConnectionsClient) {
  OneConfiguration node(kGates);
  ASSERT_TRUE(node.serve());
  const int port = node.port;
  Process& server = *node.server;

  const std::string refused = R"({"error":"forbidden"})";
  const std::string one = R"({"n":1})";
  const std::string subscribe = R"({"cx_subscribe":"news"})";
  const FrameCase cases[] = {
      {"an allowed client", "allowing", "127.0.0.2", "", {one}, {echoed(1)}},
      {"a client the allow list leaves out", "allowing", "127.0.0.3", "", {one},
       {R"({"error":"not for you"})"}},
      {"a denied client", "denying", "127.0.0.4", "", {one}, {refused}},
      {"a client the deny list leaves out", "denying", "127.0.0.5", "", {one}, {echoed(1)}},
      {"a client past its rate limit", "limited", "127.0.0.6", "",
       {one, R"({"n":2})", R"({"n":3})"}, {echoed(1), echoed(2), R"({"error":"rate_limited"})"}},
      {"another client, within its own", "limited", "127.0.0.7", "", {one}, {echoed(1)}},
      {"a trusted proxy's allowed client", "proxied", "127.0.0.1",
       "X-Forwarded-For: 198.51.100.7\r\n", {one}, {echoed(1)}},
      {"a trusted proxy's other client", "proxied", "127.0.0.1",
       "X-Forwarded-For: 203.0.113.9\r\n", {one}, {refused}},
      {"an untrusted peer naming an allowed client", "proxied", "127.0.0.3",
       "X-Forwarded-For: 198.51.100.7\r\n", {one}, {refused}},
      {"a channel the authorizer grants its client", "channels?token=t", "127.0.0.2", "",
       {subscribe}, {R"({"cx_subscribed":["news"]})"}},
      {"a channel of a client the authorizer's policy refuses", "channels?token=t", "127.0.0.3",
       "", {subscribe}, {R"({"cx_error":"subscribe denied","channels":["news"]})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto socket = open_socket(port, c.from, upgrade_to(kOrganization, c.route, c.headers));
    ASSERT_TRUE(socket) << server.err();
    for (const auto& frame : c.frames) ASSERT_TRUE(socket->send_text(client_frame(0x81, frame)));
    ASSERT_TRUE(wait_for(*socket, c.answers.back())) << socket->received() << server.err();
    EXPECT_TRUE(in_order(socket->received(), c.answers)) << socket->received();
    if (c.frames.size() > 1) {
      EXPECT_EQ(socket->received().find(echoed(static_cast<int>(c.frames.size()))),
                std::string::npos)
          << socket->received();
    }
  }

  // Over HTTP the same clients meet the same policy: the refusal with the deny status and body,
  // and the budget the frames spent.
  const auto denied = request_from(port, "127.0.0.3", "/allowing");
  EXPECT_TRUE(denied.starts_with("HTTP/1.1 451")) << denied;
  EXPECT_NE(denied.find(R"({"error":"not for you"})"), std::string::npos) << denied;
  EXPECT_TRUE(request_from(port, "127.0.0.2", "/allowing").starts_with("HTTP/1.1 200"));
  const auto spent = request_from(port, "127.0.0.6", "/limited");
  EXPECT_TRUE(spent.starts_with("HTTP/1.1 429")) << spent;
}

constexpr std::string_view kKept = R"(name: kept
interfaces:
  kept:
    mqtt: reading
    public: true
    network: {ip: {allow: [127.0.0.2]}}
    actions:
      - {name: Keep, hide_metrics: true, state: {set: {key: a|body::who|, value: a|body|}}}
  seen:
    method: GET
    route: /seen
    actions:
      - {name: Seen, hide_metrics: true, state: {get: {key: a|params::who|}}}
)";

const std::string kConnack("\x20\x02\x00\x00", 4);

std::string reading_of(std::string_view who) {
  return mqtt_packet(0x30, mqtt_string("production/kept/reading") +
                               R"({"who":")" + std::string(who) + R"("})");
}

// A publish of {"who": who} from `from` on the MQTT listener, once its CONNECT is admitted.
::testing::AssertionResult publish_over_tcp(int port, const char* from, const std::string& who) {
  mqtt::testing::RawSocket client(port, "127.0.0.1", from);
  if (!client.connected() || !client.send(mqtt_connect(who))) {
    return ::testing::AssertionFailure() << who << ": no connection";
  }
  if (client.read_packet(30s) != kConnack) return ::testing::AssertionFailure() << who << ": no CONNACK";
  if (!client.send(reading_of(who))) return ::testing::AssertionFailure() << who << ": not sent";
  // A PINGREQ's answer comes after the broker took the publish before it.
  if (!client.send(std::string("\xC0\x00", 2)) || !client.read_packet(30s)) {
    return ::testing::AssertionFailure() << who << ": no PINGRESP";
  }
  return ::testing::AssertionSuccess();
}

// The same over MQTT over WebSocket on the HTTP port.
::testing::AssertionResult publish_over_websocket(int port, const char* from,
                                                  const std::string& who) {
  auto socket = open_socket(port, from, std::string(kMqttUpgrade));
  if (!socket) return ::testing::AssertionFailure() << who << ": not upgraded";
  if (!socket->send_text(client_frame(0x82, mqtt_connect(who))) || !wait_for(*socket, kConnack)) {
    return ::testing::AssertionFailure() << who << ": no CONNACK " << socket->received();
  }
  if (!socket->send_text(client_frame(0x82, reading_of(who))) ||
      !socket->send_text(client_frame(0x82, std::string("\xC0\x00", 2))) ||
      !wait_for(*socket, std::string("\xD0\x00", 2))) {
    return ::testing::AssertionFailure() << who << ": no PINGRESP";
  }
  return ::testing::AssertionSuccess();
}

// Whether the message's run of `who`'s publish has ended, as the log tells it.
bool run_ended(const std::string& log, const std::string& who) {
  for (const auto& record :
       mqtt::testing::log_records(log, "Completed PUBLISH workflow execution")) {
    const auto* client = record.at("fields").as_object().if_contains("client_id");
    if (client && client->is_string() && client->get_string() == who) return true;
  }
  return false;
}

// A publish runs the interface for its connection's client: the allow list admits one client's
// message, on a plain connection and over /mqtt, and keeps another's from running at all.
TEST(NetworkRoads, AnMqttPublishRunsItsInterfaceOnlyForAClientThePolicyAdmits) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "configs");
  std::ofstream(dir.path() / "configs" / "kept.yaml") << kKept;
  mqtt::testing::MqttServer server(dir, {.env = {{"CX_MQTT_ALLOW_ANONYMOUS", "1"}}});
  ASSERT_TRUE(wait_until_live(server.process(), server.http())) << server.log();

  ASSERT_TRUE(publish_over_tcp(server.v4(), "127.0.0.3", "refused-tcp")) << server.log();
  ASSERT_TRUE(publish_over_websocket(server.http(), "127.0.0.3", "refused-ws")) << server.log();
  ASSERT_TRUE(publish_over_tcp(server.v4(), "127.0.0.2", "allowed-tcp")) << server.log();
  ASSERT_TRUE(publish_over_websocket(server.http(), "127.0.0.2", "allowed-ws")) << server.log();

  const auto found = [&](const std::string& who) {
    return http_request(server.http(), "GET", "/seen?who=" + who).body.find(R"("found":true)") !=
           std::string::npos;
  };
  for (const std::string who : {"allowed-tcp", "allowed-ws"}) {
    bool kept = false;
    for (int i = 0; i < 300 && !kept; ++i, std::this_thread::sleep_for(100ms)) kept = found(who);
    EXPECT_TRUE(kept) << who << "\n" << server.log();
  }
  for (const std::string who : {"refused-tcp", "refused-ws"}) {
    bool ended = false;
    for (int i = 0; i < 300 && !ended; ++i, std::this_thread::sleep_for(100ms)) {
      ended = run_ended(server.log(), who);
    }
    EXPECT_TRUE(ended) << who << "\n" << server.log();
    EXPECT_FALSE(found(who)) << who << " was kept";
  }
}

constexpr std::string_view kScheduled = R"(name: scheduled
interfaces:
  tick:
    schedule: {cron: "* * * * *", enabled: true}
    network:
      ip: {allow: []}
      on_deny: {status: 404, body: {error: not an HTTP route}}
    actions:
      - {name: Tick, hide_metrics: true, state: {set: {key: ticked, value: schedule}}}
  read:
    method: GET
    route: /read
    actions:
      - {name: Ticked, hide_metrics: true, state: {get: {key: ticked}}}
)";

// The node's own runs are no client's: an allow list that admits nobody refuses every HTTP
// request, while the schedule and `corvane cli` still run the interface.
TEST(NetworkRoads, TheNodesOwnRunsPassAnAllowListThatAdmitsNobody) {
  OneConfiguration node(kScheduled);
  Process cli({"cli", "--config-dir", node.configs.string(), "--interface", "tick"},
              node.dir.path());
  ASSERT_EQ(cli.wait(), 0) << cli.err();
  EXPECT_NE(cli.out().find(R"("Tick":{"data":{"version":1)"), std::string::npos) << cli.out();

  ASSERT_TRUE(node.serve());
  const int port = node.port;
  Process& server = *node.server;
  const auto refused = http_request(port, "GET", "/tick");
  EXPECT_EQ(refused.status, 404) << refused.body;
  EXPECT_EQ(refused.body, R"({"error":"not an HTTP route"})");
  // The schedule runs at second 0 of the next minute.
  std::string ticked;
  for (int i = 0; i < 150; ++i, std::this_thread::sleep_for(500ms)) {
    ticked = http_request(port, "GET", "/read").body;
    if (ticked.find(R"("found":true)") != std::string::npos) break;
  }
  EXPECT_NE(ticked.find(R"("value":"schedule")"), std::string::npos) << ticked << server.err();
}

// On a managed node with two organizations, A's policy judges the frames and publishes of A's
// interfaces by their clients, and B's interface of the same name answers the client A refuses;
// a configuration run is judged by its request's client.
TEST(NetworkRoads, EachOrganizationsPolicyJudgesItsOwnFramesAndPublishes) {
  TwoOrganizations n;
  if (!n.prepare()) return;
  const bj::array echo{bj::object{{"name", "Echo"}, {"hide_metrics", true},
                                  {"json_output", "a|body|"}}};
  const bj::object allowing{{"ip", {{"allow", {"127.0.0.2"}}}}};
  bj::object a_interfaces{
      {"live", {{"ws", "on"}, {"public", true}, {"network", allowing}, {"actions", echo}}},
      {"kept",
       {{"mqtt", "reading"},
        {"public", true},
        {"network", allowing},
        {"actions",
         {{{"name", "Keep"},
           {"state", {{"set", {{"key", "a|body::who|"}, {"value", "a|body|"}}}}}}}}}},
      {"seen",
       {{"route", "seen"},
        {"actions", {{{"name", "Seen"}, {"state", {{"get", {{"key", "a|params::who|"}}}}}}}}}}};
  n.deploy(configuration("gate", std::move(a_interfaces)), n.a.uuid);
  n.deploy(configuration("gate", {{"live", {{"ws", "on"}, {"public", true}, {"actions", echo}}}}),
           n.b.uuid);
  if (!n.start()) return;
  const auto logs = [&] { return n.node->out() + n.node->err(); };

  const std::string refused = R"({"error":"forbidden"})";
  const std::tuple<const char*, std::string, const char*, std::string> frames[] = {
      {"A's allowed client", n.a.uuid, "127.0.0.2", echoed(1)},
      {"a client A's policy leaves out", n.a.uuid, "127.0.0.3", refused},
      {"that client at B's interface", n.b.uuid, "127.0.0.3", echoed(1)},
  };
  for (const auto& [label, organization, from, answer] : frames) {
    SCOPED_TRACE(label);
    auto socket = open_socket(8081, from, upgrade_to(organization, "live"));
    ASSERT_TRUE(socket) << logs();
    ASSERT_TRUE(socket->send_text(client_frame(0x81, R"({"n":1})")));
    EXPECT_TRUE(wait_for(*socket, answer)) << socket->received() << logs();
  }

  // A's clients without credentials name A as their user.
  const int mqtt_port = std::stoi(n.setting("CX_MQTT_V4_PORT"));
  const auto publish = [&](const char* from, const std::string& who) {
    mqtt::testing::RawSocket client(mqtt_port, "127.0.0.1", from);
    return client.send(mqtt_connect(who, 4, n.a.uuid)) && client.read_packet(30s) == kConnack &&
           client.send(reading_of(who)) && client.send(std::string("\xC0\x00", 2)) &&
           client.read_packet(30s).has_value();
  };
  ASSERT_TRUE(managed_mode::testing::eventually([&] { return publish("127.0.0.3", "refused"); },
                                                std::chrono::seconds(30)))
      << logs();
  ASSERT_TRUE(publish("127.0.0.2", "allowed")) << logs();
  const auto found = [&](const std::string& who) {
    return call("GET", "/" + n.a.uuid + "/production/seen?who=" + who).body.find(
               R"("found":true)") != std::string::npos;
  };
  EXPECT_TRUE(managed_mode::testing::eventually([&] { return found("allowed"); },
                                                std::chrono::seconds(30)))
      << logs();
  EXPECT_TRUE(managed_mode::testing::eventually([&] { return run_ended(logs(), "refused"); },
                                                std::chrono::seconds(30)))
      << logs();
  EXPECT_FALSE(found("refused")) << logs();

  // A configuration run is the console's request: the policy of the configuration it sends judges
  // the request's client.
  const std::string trial =
      "name: trial\ninterfaces:\n  read:\n    network: {ip: {allow: [127.0.0.2]}}\n"
      "    actions:\n      - {name: Read, hide_metrics: true, json_output: 1}\n";
  const std::string run =
      text(bj::object{{"yaml", trial}, {"organization_uuid", n.a.uuid}, {"interface", "read"}});
  const std::pair<const char*, const char*> runs[] = {
      {"127.0.0.2", R"({"data":{"Read":{"data":1}}})"},
      {"127.0.0.3", R"({"error":"forbidden"})"},
  };
  for (const auto& [from, data] : runs) {
    const auto answer = call("POST", "/v2/config/run", n.console(n.a), run, from);
    ASSERT_EQ(answer.status, 200) << from << ": " << answer.body;
    EXPECT_EQ(text(bj::parse(answer.body).at("result").at("data")), data) << from;
  }
}

}  // namespace
}  // namespace corvane::testing
