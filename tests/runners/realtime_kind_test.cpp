// The `ws_publish` action over the process's realtime hub: its answer, the channel list and
// payload it resolves, and the forward to a mesh peer.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "../realtime/support.hpp"
#include "core/json_write.hpp"
#include "realtime/discovery.hpp"
#include "runners/default_services.hpp"
#include "runners/interface_run.hpp"
#include "support.hpp"

namespace corvane::runners {
namespace {

using realtime::testing::drain;
using realtime::testing::MeshPeer;
using realtime::testing::ScopedEnv;
using realtime::testing::subscriber;
using runners::testing::config_from;

// A self-hosted run by default, on a node logged in to wsp-org.
InterfaceResult publish(std::string ws_publish, std::string body = R"({"n":1})",
                        std::string organization = "",
                        std::optional<std::string> default_org = std::string("wsp-org"),
                        RunMode mode = RunMode::Cli) {
  // The argument is pasted in as JSON, so a channel name needs its quotes. The fixed names "i" and
  // "pub" are the ones that the request and action_data() rely on.
  auto config = config_from(R"({"name":"cfg","interfaces":{"i":{"actions":[
      {"name":"pub","ws_publish":)" + ws_publish + R"(}]}}})");
  RunRequest request;
  request.organization_uuid = std::move(organization);
  request.interface_name = "i";
  request.config = config;
  request.input.body = boost::json::parse(body);
  auto services = default_run_services(mode);
  // Set after the defaults are built, so the test's value decides whether the node counts as
  // logged in, whatever the defaults held.
  services->default_org_id = std::move(default_org);
  // Blocks until the run is over, so a caller can inspect the result and drain its subscribers
  // straight away.
  return core::block_on(runners::testing::runtime(), run_interface(std::move(request), services));
}

// Each at() throws when its key is missing, so a run that never reached the action fails the test
// here.
std::string action_data(const InterfaceResult& result) {
  return json::to_text(result.data.at("data").at("pub").at("data"));
}

TEST(WsPublishAction, PublishesAndAnswersTheChannels) {
  ScopedEnv env{{"CORVANE__WS_MESH_TOKEN", std::nullopt}};
  // One link holds both channels. Subscriptions carry the organization prefix, whereas the action
  // is given bare names and answers with bare names.
  auto watcher = subscriber({"wsp-org/orders", "wsp-org/audit"});

  // No data is given, so the request body itself is what gets published.
  auto body = publish(R"({"channels":"orders"})");
  ASSERT_FALSE(body.http_code.has_value()) << json::to_text(body.data);
  EXPECT_EQ(action_data(body), R"({"published":["orders"],"delivered":1})");
  EXPECT_EQ(drain(*watcher), std::vector<std::string>{R"({"n":1})"});

  // The number 1 is not a channel name and is dropped without failing the action. The count is per
  // channel and not per link: the one watcher receives the message twice, and delivered is 2.
  auto mixed = publish(R"({"channels":[1,"orders","audit"],"data":{"fixed":true}})");
  EXPECT_EQ(action_data(mixed), R"({"published":["orders","audit"],"delivered":2})");
  EXPECT_EQ(drain(*watcher),
            (std::vector<std::string>{R"({"fixed":true})", R"({"fixed":true})"}));

  // Both markers resolve to the values themselves, not to their text: "to" supplies a real array
  // of channels and "payload" arrives as an object.
  auto marked = publish(R"({"channels":"a|body::to|","data":"a|body::payload|"})",
                        R"({"to":["orders"],"payload":{"deep":[1,2]}})");
  EXPECT_EQ(action_data(marked), R"({"published":["orders"],"delivered":1})");
  EXPECT_EQ(drain(*watcher), std::vector<std::string>{R"({"deep":[1,2]})"});

  // The string "true" is accepted for retain just like the boolean.
  publish(R"({"channels":"orders","data":"kept","retain":"true"})");
  const auto retained = realtime::testing::hub_router().retained("wsp-org/orders");
  ASSERT_NE(retained, nullptr);
  // The retained payload is JSON text, so a string keeps its quotes.
  EXPECT_EQ(*retained->payload, R"("kept")");
}

// A self-hosted node publishes under its own organization whatever organization the run carries
// (an HTTP request none, an anonymous MQTT client's the fixed one, a WebSocket route's its key):
// the logged-in account's when there is one, else the nil UUID; never under "". A managed run
// publishes under its own.
TEST(WsPublishAction, ASelfHostedRunPublishesUnderTheNodes) {
  ScopedEnv env{{"CORVANE__WS_MESH_TOKEN", std::nullopt}};
  const std::string nil = "00000000-0000-0000-0000-000000000000";
  const std::string anonymous = "aaaaaaaa-aaaa-aaaa-aaaa-aaaaaaaaaaaa";
  const std::string tenant = "3b2f1e0d-9c8b-4a7f-8e6d-5c4b3a291807";
  // Each link listens to the same channel name under a different organization, so the link that
  // receives shows which organization was used. The last one has the empty organization and must
  // stay silent in every case.
  auto node = subscriber({nil + "/node-news"});
  auto account = subscriber({"acct-org/node-news"});
  auto own = subscriber({anonymous + "/node-news"});
  auto managed = subscriber({tenant + "/node-news"});
  auto nobody = subscriber({"/node-news"});
  struct Case {
    const char* what;
    std::string organization;
    std::optional<std::string> default_org;
    RunMode mode;
    std::shared_ptr<realtime::Link> receiver;
  };
  // An empty default counts as no login and leads to the nil UUID, just as a missing one does. The
  // same anonymous organization appears once without a login and once with one, and never receives
  // under its own name. Only the managed mode lets the run's organization win over the account.
  const std::vector<Case> cases = {
      {"no organization, no login", "", std::nullopt, RunMode::Server, node},
      {"no organization, an empty default", "", std::string(), RunMode::Server, node},
      {"no organization, logged in", "", std::string("acct-org"), RunMode::Server, account},
      {"an anonymous MQTT client's, no login", anonymous, std::nullopt, RunMode::Server, node},
      {"an organization of its own, logged in", anonymous, std::string("acct-org"),
       RunMode::Cli, account},
      {"a managed run's own", tenant, std::string("acct-org"), RunMode::ManagedServer, managed},
  };
  for (const auto& c : cases) {
    auto result = publish(R"({"channels":"node-news"})", R"({"n":1})", c.organization,
                          c.default_org, c.mode);
    EXPECT_EQ(action_data(result), R"({"published":["node-news"],"delivered":1})") << c.what;
    // All five links are drained in every case. That catches a message sent to the wrong
    // organization and also leaves the queues empty for the next case.
    for (const auto& link : {node, account, own, managed, nobody}) {
      const auto got = drain(*link);
      EXPECT_EQ(got.size(), link == c.receiver ? 1u : 0u) << c.what;
    }
  }
}

TEST(WsPublishAction, EmptyChannelListsFail) {
  // Four ways to end up with no channel: an absent value, a value of the wrong type, an empty
  // list, and [1,2], whose entries are all dropped as non-strings. Publishing to nobody has to be
  // an error, not a silent success.
  for (std::string channels : {"null", "5", "[]", "[1,2]"}) {
    auto result = publish(R"({"channels":)" + channels + "}");
    const auto text = json::to_text(result.data);
    EXPECT_NE(text.find("ws_publish: no channels resolved to publish to"), std::string::npos)
        << channels << " " << text;
  }
}

TEST(WsPublishAction, ForwardsToTheMeshPeers) {
  // The peer has to exist before the environment is set, because its address goes into the peer
  // list.
  MeshPeer peer;
  ScopedEnv env{{"CORVANE__WS_MESH_TOKEN", "mesh-secret"},
                {"CORVANE__WS_MESH_PEERS", peer.authority()}};
  // The peer list is refreshed only after the variables are in place, so that the publish below
  // already knows the peer.
  core::block_on(realtime::testing::runtime(), realtime::refresh_mesh_peers());
  // This node's hub takes the publish too: `delivered` counts what it took.
  realtime::testing::hub_router();
  // No subscriber is created in this test, yet delivered is 1, so the number is not a count of
  // receiving links.
  auto result = publish(R"({"channels":["orders"],"retain":true})");
  EXPECT_EQ(action_data(result), R"({"published":["orders"],"delivered":1})");
  // Waits for the forwarded request to arrive and does not assume it has landed by the time the
  // action answers.
  const auto got = peer.wait_for(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].path, "/internal/ws/publish");
  EXPECT_EQ(got[0].token, "mesh-secret");
  // The message's id comes last; every attempt and peer gets the same one.
  const std::string members = R"({"org":"wsp-org","channels":["orders"],"data":{"n":1},"retain":true,"id":")";
  // The id differs per message, so only the text before it and the closing quote and brace can be
  // compared. This also fixes the order of the members.
  EXPECT_TRUE(got[0].body.starts_with(members) && got[0].body.ends_with("\"}")) << got[0].body;
}

// Calls the service function directly, with no run or action around it. The organization is passed
// in and used as given, so the message reaches the watcher under seam-org.
TEST(WsPublishAction, StreamSeamPublishesToTheHub) {
  ScopedEnv env{{"CORVANE__WS_MESH_TOKEN", std::nullopt}};
  auto watcher = subscriber({"seam-org/progress"});
  auto services = default_run_services(RunMode::Cli);
  // Checked first because calling an empty function object would throw instead of reporting a
  // plain failure.
  ASSERT_TRUE(services->publish_mesh);
  core::block_on(runners::testing::runtime(),
                 services->publish_mesh("seam-org", {"progress"}, boost::json::parse(R"({"seq":1})")));
  EXPECT_EQ(drain(*watcher), std::vector<std::string>{R"({"seq":1})"});
}

}  // namespace
}  // namespace corvane::runners
