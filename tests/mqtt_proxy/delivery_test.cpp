// The backend-to-client relay: what a client is sent of the broker's packets and what the proxy
// acknowledges to the broker itself, however the broker's bytes are cut into reads. Deliveries are
// checked only once the client holds a wildcard filter, and then only for topics it did not
// subscribe by name, each topic asked about once.

#include <map>
#include <string>
#include <vector>

#include "mqtt_proxy/backend_to_client.hpp"
#include "mqtt_proxy/namespacing.hpp"
#include "support.hpp"

namespace corvane::mqtt_proxy {
namespace {

using namespace testing;

class RecordingSink final : public PacketSink {
 public:
  boost::asio::awaitable<std::expected<void, std::string>> write(std::string_view b) override {
    written += b;
    co_return std::expected<void, std::string>{};
  }
  std::string written;
};

struct Relayed {
  std::string client;
  std::string backend;
  std::map<std::string, int> asked;
};

// Feeds `stream` to the relay in reads of `chunk` bytes.
Relayed relay(const std::string& stream, std::size_t chunk, const std::vector<std::string>& filters,
              const std::map<std::string, bool>& allowed, std::string_view org = "") {
  Relayed out;
  ProxiedConnection c;
  c.organization_uuid = std::string(org);
  c.protocol_version = MqttProtocolVersion::V4;
  DeliveryGate gate;
  gate.subscribed(filters);
  BackendToClientState state;
  RecordingSink client, backend;
  const DeliveryCheck check = [&](std::string topic) -> boost::asio::awaitable<bool> {
    ++out.asked[topic];
    auto it = allowed.find(topic);
    co_return it != allowed.end() && it->second;
  };
  for (std::size_t at = 0; at < stream.size(); at += chunk) {
    auto done = run(relay_backend_packets(state, std::string_view(stream).substr(at, chunk), c,
                                          gate, check, client, backend));
    EXPECT_TRUE(done) << done.error();
  }
  EXPECT_TRUE(state.pending.empty());
  out.client = std::move(client.written);
  out.backend = std::move(backend.written);
  return out;
}

const std::string kSuback = packet(0x90, u16(1) + bytes({0}));
std::string pubrel(int id) { return packet(0x62, u16(id)); }
std::string puback(int id) { return packet(0x40, u16(id)); }
std::string pubrec(int id) { return packet(0x50, u16(id)); }
std::string pubcomp(int id) { return packet(0x70, u16(id)); }

TEST(DeliveryRelay, HoldsBackWhatAWildcardReachesAndTheAuthorizersRefuse) {
  const std::string admin0 = publish_v4("production/admin/new", "a0");
  const std::string admin1 = publish_v4("production/admin/new", "a1", 1, 5);
  const std::string admin2 = publish_v4("production/admin/new", "a2", 2, 6);
  const std::string news = publish_v4("production/news/new", "n", 1, 7);
  const std::string other = publish_v4("other/topic/x", "o");
  const std::string client_pubrel = pubrel(9);  // a QoS 2 flow the client takes part in
  const std::string stream =
      kSuback + admin0 + admin1 + admin2 + pubrel(6) + news + other + client_pubrel + admin0;
  const std::map<std::string, bool> allowed = {{"other/topic/x", true}};
  for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{17}, stream.size()}) {
    // Without a wildcard every delivery came through a filter authorized as it is.
    auto named = relay(stream, chunk, {"production/admin/new", "production/news/new"}, allowed);
    EXPECT_EQ(named.client, stream) << chunk;
    EXPECT_EQ(named.backend, "") << chunk;
    EXPECT_TRUE(named.asked.empty()) << chunk;

    // With one, the topic named by a filter goes out unasked; every other topic is asked about
    // once; what is refused never reaches the client, and the broker has its acknowledgements.
    auto wild = relay(stream, chunk, {"#", "production/news/new"}, allowed);
    EXPECT_EQ(wild.client, kSuback + news + other + client_pubrel) << chunk;
    EXPECT_EQ(wild.backend, puback(5) + pubrec(6) + pubcomp(6)) << chunk;
    EXPECT_EQ(wild.asked, (std::map<std::string, int>{{"other/topic/x", 1},
                                                     {"production/admin/new", 1}}))
        << chunk;
  }
}

// With organization namespaces the client's topic (the prefix removed) is what is sent and what
// the authorizers are asked about.
TEST(DeliveryRelay, AsksAboutTheTopicAsTheClientNamesIt) {
  const std::string org = "0f4f6b0e-6a52-4b3c-9a55-1d6a7b2e0a01";
  set_org_namespacing_enabled(true);
  const std::string stream = publish_v4(org + "/production/admin/new", "a") +
                             publish_v4(org + "/production/news/new", "n");
  auto out = relay(stream, 5, {"production/#"}, {{"production/news/new", true}}, org);
  set_org_namespacing_enabled(false);
  EXPECT_EQ(out.client, publish_v4("production/news/new", "n"));
  EXPECT_EQ(out.asked, (std::map<std::string, int>{{"production/admin/new", 1},
                                                   {"production/news/new", 1}}));
}

}  // namespace
}  // namespace corvane::mqtt_proxy
