// Realtime connections of a managed node that nothing verified count under their client against
// the per-owner limit, and the client is the one the HTTP listener counts the connection under:
// behind a proxy the listener trusts, the client the upgrade request names. Before, the admission
// took the socket peer, so every client of a trusted balancer shared the balancer's one place.

#include <optional>
#include <string>
#include <thread>

#include "realtime/connections.hpp"
#include "websocket/support.hpp"

namespace corvane::websocket::testing {
namespace {

constexpr std::string_view kOrg = "4a6c1f0e-2b7d-4e39-8f15-0c2d3e4f5a61";

// A configuration whose network policy trusts the loopback balancer.
constexpr std::string_view kBalancer = R"({"name":"balancer",
  "network":{"trusted_proxies":["127.0.0.1"]},
  "interfaces":{"plain":{"method":"GET","route":"/plain","actions":[{"name":"a","json_output":1}]}}})";

// Whether the connections counted under `client` come to be `n` (within a bound that only ends
// the wait).
bool counted_within(const std::string& client, std::uint32_t n) {
  const std::string owner = realtime::connection_owner(kOrg, false, client);
  for (int i = 0; i < 3000; ++i, std::this_thread::sleep_for(10ms)) {
    if (realtime::org_connection_count(owner) == n) return true;
  }
  return false;
}

TEST(RealtimeClientShare, ClientsBehindATrustedProxyCountApart) {
  ::setenv("CORVANE__WS_MAX_CONN_PER_ORG", "1", 1);
  init_ws_settings();
  GatewayServer server(true, {config_from(kBalancer)});
  const std::string route = "/ws/" + std::string(kOrg) + "/production/chat";
  struct Case {
    const char* label;
    std::optional<std::string> forwarded;  // X-Forwarded-For, when sent
    std::string client;                    // whom it counts under
    bool admitted;
  };
  const Case cases[] = {
      {"a client of the balancer", "203.0.113.7", "203.0.113.7", true},
      {"another client of the balancer", "203.0.113.8", "203.0.113.8", true},
      {"the first client again, at its limit", "198.51.100.1, 203.0.113.7", "203.0.113.7", false},
      {"the balancer's own connection", std::nullopt, "127.0.0.1", true},
  };
  std::vector<std::unique_ptr<Client>> held;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Headers headers{{"authorization", "Bearer some.jwt.text"}};
    if (c.forwarded) headers.push_back({"X-Forwarded-For", *c.forwarded});
    if (c.admitted) {
      held.push_back(Client::open(server.port(), route, headers));
      ASSERT_TRUE(held.back());
      EXPECT_TRUE(counted_within(c.client, 1));
    } else {
      const auto refused = plain_request(server.port(), route, headers);
      EXPECT_EQ(refused.status, 429u);
      EXPECT_EQ(refused.body, "connection limit reached");
    }
  }
  held.clear();
  ::unsetenv("CORVANE__WS_MAX_CONN_PER_ORG");
  init_ws_settings();
}

}  // namespace
}  // namespace corvane::websocket::testing
