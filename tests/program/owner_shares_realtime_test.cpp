// The realtime hub's, the WebSocket gateway's and the MQTT side's shared structures with two
// owners, through the running `corvane`: a managed node with an organization B (its API key) and
// clients without credentials, and self-hosted servers where organization keys are namespaces.
// Each probe floods one structure as one owner and checks that the other owner's outcome is what
// it was; the tests beside them hold the cases of each structure that the probes leave out.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "managed_mode/managed_node.hpp"
#include "owner_shares.hpp"
#include "websocket/support.hpp"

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
    // The gateway reads a row's own identifier, which the tests' control plane leaves out.
    sql("SET search_path = " + role + "; ALTER TABLE cx_api_keys ADD COLUMN uuid uuid "
        "DEFAULT gen_random_uuid(); RESET search_path");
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
    held.push_back(node.open(b, unverified));
    ASSERT_TRUE(held.back()) << node.log();
  }
  // The third from the same address is past that address's share, whatever path it names.
  unsigned refusal = 0;
  EXPECT_FALSE(node.open(b, unverified, &refusal));
  EXPECT_EQ(refusal, 429u);

  // B's own clients are admitted up to B's limit, in two spellings of its UUID.
  held.push_back(node.open(b, node.with_key()));
  EXPECT_TRUE(held.back()) << "B's API key was refused beside unverified sockets\n" << node.log();
  held.push_back(node.open(upper(b), node.with_key()));
  EXPECT_TRUE(held.back()) << node.log();
  std::string bare = b;
  std::erase(bare, '-');
  refusal = 0;
  EXPECT_FALSE(node.open(bare, node.with_key(), &refusal))
      << "a third spelling of B's UUID was not bounded by B's limit";
  EXPECT_EQ(refusal, 429u);
}

// The flood: sockets without a verified credential on B's path, as many as the attacker's address
// may hold and more; B's API-key client is still admitted.
CORVANE_OWNER_SHARE_PROBE(websocket_connections, "WebSocket connections per owner") {
  RealtimeNode node;
  if (!node.start()) return;
  std::vector<std::unique_ptr<Client>> flood;
  for (int i = 0; i < 8; ++i) {
    unsigned refusal = 0;
    auto client = node.open(node.org, {{"authorization", "Bearer forged." + std::to_string(i)}},
                            &refusal);
    if (client) flood.push_back(std::move(client));
    else EXPECT_EQ(refusal, 429u);
  }
  EXPECT_LE(flood.size(), 5u);
  auto own = node.open(node.org, node.with_key());
  EXPECT_TRUE(own) << "B's API-key client was refused beside the flood\n" << node.log();
}

}  // namespace
}  // namespace corvane::testing
