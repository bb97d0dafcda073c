// A query parameter or header that a run's input lacks reads the same on every trigger of
// `corvane server` and under `corvane cli`: `-> default('d')` gives "d" for an HTTP request that
// did not send it as for a WebSocket frame, an MQTT message and a schedule, which carry no
// parameters at all; and so it does in a `state` key. Each run dials its URLs on a loopback peer,
// which sees what they became.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "example_server.hpp"
#include "mqtt/support.hpp"
#include "process_support.hpp"
#include "raw_client.hpp"
#include "support/loopback_server.hpp"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;

// The actions every trigger's interface runs: a query parameter and a header in URLs, and a state
// key, each with its default; the state value set under the key is read back under "d".
std::string actions(const std::string& trigger, int peer) {
  const std::string base = "http://127.0.0.1:" + std::to_string(peer) + "/" + trigger;
  return "    actions:\n"
         "      - name: Query\n"
         "        http: {method: GET, url: \"" + base + "/query?v=a|params::q -> default('d')|\"}\n"
         "      - name: Header\n"
         "        http: {method: GET, url: \"" + base +
         "/header?v=a|headers::x-v -> default('d')|\"}\n"
         "      - name: Set\n"
         "        state: {set: {key: \"a|params::q -> default('d')|\", value: " + trigger + "}}\n"
         "      - name: Get\n"
         "        depends_on: [Set]\n"
         "        state: {get: {key: d}}\n"
         "      - name: State\n"
         "        depends_on: [Get]\n"
         "        http: {method: GET, url: \"" + base + "/state?v=a|Get::value|\"}\n";
}

std::string configuration(int peer) {
  return "name: defaults\ninterfaces:\n"
         "  http:\n    method: GET\n    route: /read\n" + actions("http", peer) +
         "  ws:\n    ws: \"on\"\n" + actions("ws", peer) +
         "  mqtt:\n    mqtt: readings\n    public: true\n" + actions("mqtt", peer) +
         "  schedule:\n    schedule: {cron: \"* * * * *\", enabled: true}\n" +
         actions("schedule", peer) +
         "  cli:\n    method: POST\n    route: /cli\n" + actions("cli", peer);
}

// The targets the peer was asked for, in arrival order.
class Peer {
 public:
  Peer()
      : server_([this](const SeenRequest& request, Connection& c) {
          {
            const std::lock_guard lock(mutex_);
            targets_.push_back(request.target);
          }
          c.reply(200, "{}");
        }) {}
  int port() const { return server_.port(); }
  bool saw(const std::string& target) {
    const std::lock_guard lock(mutex_);
    return std::find(targets_.begin(), targets_.end(), target) != targets_.end();
  }
  std::string seen() {
    const std::lock_guard lock(mutex_);
    std::string out;
    for (const auto& t : targets_) out += t + "\n";
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> targets_;
  FakeServer server_;
};

// Whether the peer saw every URL of `trigger`'s run with the defaults in place, within `limit`.
bool dialled_defaults(Peer& peer, const std::string& trigger, std::chrono::seconds limit) {
  const std::string want[] = {"/" + trigger + "/query?v=d", "/" + trigger + "/header?v=d",
                              "/" + trigger + "/state?v=" + trigger};
  for (auto until = std::chrono::steady_clock::now() + limit;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(50ms)) {
    if (std::all_of(std::begin(want), std::end(want),
                    [&](const std::string& t) { return peer.saw(t); })) {
      return true;
    }
  }
  return false;
}

TEST(TriggerDefaults, AMissingParameterOrHeaderFallsBackOnEveryTrigger) {
  Peer peer;
  TempDir dir;
  const auto config = dir.write("defaults.yaml", configuration(peer.port()));
  ExampleServer server(config, {{"CX_MQTT_ALLOW_ANONYMOUS", "1"}});
  ASSERT_TRUE(server.live()) << server.log();

  // HTTP: a request with neither the parameter nor the header.
  const auto answer = server.get("/read");
  EXPECT_EQ(answer.status, 200) << answer.body;
  EXPECT_TRUE(dialled_defaults(peer, "http", 30s)) << peer.seen() << server.log();

  // A WebSocket frame.
  Client ws(server.port());
  ASSERT_TRUE(ws.connected());
  ASSERT_TRUE(ws.send_text(
      "GET /ws/00000000-0000-0000-0000-000000000000/production/ws HTTP/1.1\r\n"
      "Host: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"));
  ASSERT_TRUE(upgraded(ws)) << ws.received().substr(0, 200);
  ASSERT_TRUE(ws.send_text(client_frame(0x81, "{}")));
  EXPECT_TRUE(dialled_defaults(peer, "ws", 30s)) << peer.seen() << server.log();

  // An MQTT message of an anonymous client, once the broker listens.
  ASSERT_TRUE(wait_listening(server.mqtt_port()));
  Client mqtt(server.mqtt_port());
  ASSERT_TRUE(mqtt.connected());
  ASSERT_TRUE(mqtt.send_text(mqtt::testing::mqtt_connect("defaults")));
  ASSERT_TRUE(wait_for(mqtt, std::string("\x20\x02\x00\x00", 4))) << mqtt.received();
  const std::string topic = mqtt::testing::mqtt_string("production/mqtt/readings");
  ASSERT_TRUE(mqtt.send_text(mqtt::testing::mqtt_packet(0x30, topic + "{}")));
  EXPECT_TRUE(dialled_defaults(peer, "mqtt", 30s)) << peer.seen() << server.log();

  // `corvane cli`, a process of its own.
  Process cli({"cli", "--config", config.string(), "--interface", "cli"}, dir.path());
  EXPECT_EQ(cli.wait(), 0) << cli.err();
  EXPECT_TRUE(dialled_defaults(peer, "cli", 30s)) << peer.seen() << cli.out() << cli.err();

  // The schedule runs at second 0 of the next minute.
  EXPECT_TRUE(dialled_defaults(peer, "schedule", 150s)) << peer.seen() << server.log();

  // A request that sends them dials what it sent.
  const auto sent = http_request(server.port(), "GET", "/read?q=zz", "", "", std::nullopt,
                                 {{"x-v", "hh"}});
  EXPECT_EQ(sent.status, 200) << sent.body;
  EXPECT_TRUE(peer.saw("/http/query?v=zz")) << peer.seen();
  EXPECT_TRUE(peer.saw("/http/header?v=hh")) << peer.seen();
}

}  // namespace
}  // namespace corvane::testing
