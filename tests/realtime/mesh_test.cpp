// The mesh against loopback peers: the forwarded bodies and headers, retries and their log
// events, time-outs, the per-peer bound, the choice of targets by gossip and the announcements.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <iostream>
#include <optional>
#include <set>

#include <boost/json.hpp>

#include "core/uuid.hpp"
#include "realtime/discovery.hpp"
#include "realtime/gossip.hpp"
#include "realtime/hub.hpp"
#include "realtime/mesh_endpoints.hpp"
#include "realtime/mesh.hpp"
#include "realtime/mesh_messages.hpp"
#include "support.hpp"

namespace corvane::realtime {
namespace {

using testing::drain;
using testing::eventually;
using testing::hub_router;
using testing::LogLines;
using testing::MeshPeer;
using testing::run;
using testing::ScopedEnv;
using testing::subscriber;
using namespace std::chrono_literals;

// Mesh settings for a test: the token and the static peer list, applied by a discovery run.
struct Mesh {
  explicit Mesh(std::vector<const MeshPeer*> peers, std::optional<std::string> token =
                                                        std::string("mesh-secret")) {
    std::string list;
    for (const auto* peer : peers) list += (list.empty() ? "" : ",") + peer->authority();
    env.set("CORVANE__WS_MESH_TOKEN", token);
    env.set("CORVANE__WS_MESH_PEERS", list);
    run(refresh_mesh_peers());
  }
  ScopedEnv env;
};

std::vector<boost::json::object> events_for(std::string_view message, const MeshPeer& peer) {
  std::vector<boost::json::object> out;
  for (auto& e : LogLines::get().events(message)) {
    const auto& url = e.at("fields").at("url").as_string();
    if (std::string_view(url).find(peer.authority()) != std::string_view::npos) out.push_back(e);
  }
  return out;
}

std::vector<std::string> channels(std::initializer_list<std::string> names) { return names; }

// A publish's body is `members` (its fixed members, written as without an id) with the id of the
// message added last; gives that id, or nothing when the body is not of that form.
std::optional<std::string> id_after(std::string_view body, std::string_view members) {
  members.remove_suffix(1);  // the closing brace
  constexpr std::string_view kId = R"(,"id":")";
  if (!body.starts_with(members) || !body.ends_with("\"}")) return std::nullopt;
  body.remove_prefix(members.size());
  if (!body.starts_with(kId)) return std::nullopt;
  body.remove_prefix(kId.size());
  body.remove_suffix(2);
  if (!parse_uuid(body)) return std::nullopt;
  return std::string(body);
}

TEST(MeshForwarding, PublishReachesEveryPeerWithTheTokenAndTheCallersRetain) {
  hub_router();
  MeshPeer a, b;
  Mesh mesh({&a, &b});
  ScopedEnv cap{{"CORVANE__RT_MAX_RETAINED", "0"}};
  const auto count =
      run(realtime_publish("fw-o1", channels({"x", "y"}), boost::json::parse(R"({"a":1})"), true));
  EXPECT_EQ(count, 2u);
  // One body for every peer, its id included.
  std::set<std::optional<std::string>> ids;
  for (auto* peer : {&a, &b}) {
    const auto got = peer->wait_for(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].path, "/internal/ws/publish");
    EXPECT_EQ(got[0].token, "mesh-secret");
    EXPECT_EQ(got[0].content_type, "application/json");
    ids.insert(id_after(got[0].body,
                        R"({"org":"fw-o1","channels":["x","y"],"data":{"a":1},"retain":true})"));
  }
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_TRUE(*ids.begin()) << "a body without an id";
}

TEST(MeshForwarding, NoTokenSendsNothing) {
  hub_router();
  MeshPeer peer;
  for (std::optional<std::string> token : {std::optional<std::string>(), std::optional<std::string>("")}) {
    Mesh mesh({&peer}, token);
    run(realtime_publish("fw-o2", channels({"x"}), 1, false));
    run(forward_mqtt_to_mesh("fw-o2", {"a/b"}, "abc", 1, false));
  }
  // Nothing may arrive: a fixed wait, which a send would have used.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(peer.received().empty()) << "in the 200 ms waited";
}

TEST(MeshDelivery, RetriesAfter100And300MillisecondsThenSucceeds) {
  MeshPeer peer;
  peer.script({{500}, {500}, {200}});
  Mesh mesh({&peer});
  LogLines::get().clear();
  run(forward_mqtt_to_mesh("dl-o1", {"a/b"}, "abc", 1, false));
  const auto got = peer.wait_for(3);
  ASSERT_EQ(got.size(), 3u);
  // Every attempt sends the same body, with the message's one id.
  EXPECT_TRUE(id_after(got[0].body,
                       R"({"org":"dl-o1","topics":["a/b"],"payload_b64":"YWJj","qos":1,"retain":false})"))
      << got[0].body;
  for (const auto& r : got) {
    EXPECT_EQ(r.path, "/internal/mqtt/publish");
    EXPECT_EQ(r.body, got[0].body);
  }
  EXPECT_GE(got[1].at - got[0].at, 100ms);
  EXPECT_GE(got[2].at - got[1].at, 300ms);
  std::cout << "attempts apart " << (got[1].at - got[0].at) / 1ms << " ms and "
            << (got[2].at - got[1].at) / 1ms << " ms\n";
  // The log line of an attempt comes after the peer has answered it.
  EXPECT_TRUE(eventually([&] { return events_for("mesh peer non-2xx", peer).size() >= 2; },
                         "both refusals logged"));
  const auto retries = events_for("mesh peer non-2xx", peer);
  ASSERT_EQ(retries.size(), 2u);
  EXPECT_EQ(retries[0].at("fields").at("status"), 500);
  EXPECT_EQ(retries[0].at("fields").at("kind"), "mqtt");
  EXPECT_EQ(retries[1].at("fields").at("attempt"), 1);
  EXPECT_TRUE(events_for("mesh cross-node delivery failed after retries", peer).empty());
}

TEST(MeshDelivery, ThreeFailuresWarnOnce) {
  MeshPeer refusing("another-token");
  Mesh mesh({&refusing});
  LogLines::get().clear();
  run(forward_mqtt_to_mesh("dl-o2", {"t"}, "x", 0, true));
  ASSERT_EQ(refusing.wait_for(3).size(), 3u);
  EXPECT_TRUE(eventually(
      [&] { return !events_for("mesh cross-node delivery failed after retries", refusing).empty(); },
      "the warning"));
  const auto warnings = events_for("mesh cross-node delivery failed after retries", refusing);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].at("level"), "WARN");
  EXPECT_EQ(warnings[0].at("fields").at("url"),
            boost::json::value("http://" + refusing.authority() + "/internal/mqtt/publish"));
  EXPECT_EQ(events_for("mesh peer non-2xx", refusing).size(), 3u);
  // The token appears in no log line.
  for (const auto& e : LogLines::get().events("mesh peer non-2xx"))
    EXPECT_EQ(boost::json::serialize(e).find("mesh-secret"), std::string::npos);
}

TEST(MeshDelivery, TokensThatCannotBeHeadersAreNeverSent) {
  MeshPeer peer;
  Mesh mesh({&peer}, std::string("bad\ntoken"));
  LogLines::get().clear();
  run(forward_mqtt_to_mesh("dl-o3", {"t"}, "x", 0, false));
  // The warning comes after the last attempt.
  EXPECT_TRUE(eventually(
      [&] { return !events_for("mesh cross-node delivery failed after retries", peer).empty(); },
      "the warning"));
  EXPECT_TRUE(peer.received().empty());
  EXPECT_EQ(events_for("mesh peer POST failed", peer).size(), 3u);
  EXPECT_EQ(events_for("mesh cross-node delivery failed after retries", peer).size(), 1u);
}

TEST(MeshDelivery, HungPeerIsCutAfterThreeSecondsWhileOthersReceiveAtOnce) {
  MeshPeer hung, quick;
  hung.script({{200, "{}", 10s}, {200, "{}", 10s}});
  Mesh mesh({&hung, &quick});
  const auto start = std::chrono::steady_clock::now();
  run(forward_mqtt_to_mesh("dl-o4", {"t"}, "x", 0, false));
  ASSERT_EQ(quick.wait_for(1).size(), 1u);
  // The quick peer does not wait behind the hung one, which holds its first attempt 3 s.
  const auto quick_after = quick.received()[0].at - start;
  EXPECT_LT(quick_after, 3s);
  const auto attempts = hung.wait_for(2);
  ASSERT_EQ(attempts.size(), 2u);
  const auto gap = attempts[1].at - attempts[0].at;
  std::cout << "the quick peer received after " << quick_after / 1ms
            << " ms; the hung peer's attempts were " << gap / 1ms << " ms apart\n";
  // Cut at 3 s, not let run to the hung peer's answer at 10 s.
  EXPECT_GE(gap, 3s);
  EXPECT_LT(gap, 9s);
}

// The test binary ends while a delivery still waits for a peer that takes connections and never
// answers (a listening socket nobody accepts on, left open on purpose). The end of the process
// ends the runtime first, destroying the delivery's frame while the mesh's table of deliveries in
// flight is still there; under the sanitizers a frame destroyed among the statics is a report at
// exit, which fails this test.
TEST(MeshDelivery, ADeliveryUnderWayWhenTheProcessEndsEndsBeforeTheStatics) {
  const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(silent, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(silent, 16), 0);
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length), 0);
  ScopedEnv env{{"CORVANE__WS_MESH_TOKEN", "mesh-secret"},
                {"CORVANE__WS_MESH_PEERS", "127.0.0.1:" + std::to_string(ntohs(address.sin_port))}};
  hub_router();
  run(refresh_mesh_peers());
  run(forward_mqtt_to_mesh("exit-o1", {"t"}, "x", 0, false));
  run(realtime_publish("exit-o1", channels({"x"}), 1, false));
}

TEST(MeshDelivery, DeliveriesInFlightPerPeerAreBounded) {
  MeshPeer slow;
  slow.script({{200, "{}", 500ms}});
  Mesh mesh({&slow});
  ScopedEnv bound{{"CORVANE__WS_MESH_MAX_INFLIGHT", "1"}};
  LogLines::get().clear();
  run(forward_mqtt_to_mesh("dl-o5", {"t"}, "first", 0, false));
  run(forward_mqtt_to_mesh("dl-o5", {"t"}, "second", 0, false));
  EXPECT_EQ(events_for("mesh cross-node delivery failed after retries", slow).size(), 1u);
  ASSERT_EQ(slow.wait_for(1).size(), 1u);
  // The slot is free again once the delivery ended: the peer answers after 500 ms, and a slow
  // machine may need longer to end the delivery, so refused attempts are retried for a while.
  // A slot never given back would refuse every one of them.
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (slow.received().size() < 2 && std::chrono::steady_clock::now() < end) {
    run(forward_mqtt_to_mesh("dl-o5", {"t"}, "third", 0, false));
    slow.wait_for(2, 100ms);
  }
  const auto got = slow.received();
  ASSERT_GE(got.size(), 2u);
  EXPECT_NE(got[1].body.find("dGhpcmQ="), std::string::npos) << got[1].body;  // "third"
}

TEST(ChannelGossip, TargetsFollowTheAnnouncements) {
  const std::vector<std::string> peers{"A:1", "B:1", "C:1"};
  auto targets = [&](std::string_view org, std::vector<std::string> names) {
    auto out = publish_targets(org, names, peers);
    std::sort(out.begin(), out.end());
    return out;
  };
  record_channel_gossip("A:1", {{"tg-o1", {"x"}}});
  record_channel_gossip("B:1", {{"tg-o1", {"y"}}});
  record_channel_gossip("C:1", {{"tg-o2", {"x"}}});
  EXPECT_EQ(targets("tg-o1", {"x"}), std::vector<std::string>{"A:1"});
  EXPECT_EQ(targets("tg-o1", {"x", "y"}), (std::vector<std::string>{"A:1", "B:1"}));
  EXPECT_EQ(targets("tg-o1", {"x", "nobody"}), peers);
  EXPECT_EQ(targets("tg-o3", {"x"}), peers);
  EXPECT_TRUE(targets("tg-o1", {}).empty());
  // A later announcement replaces the sender's earlier one, an empty one too.
  record_channel_gossip("A:1", {{"tg-o1", {"y"}}});
  EXPECT_EQ(targets("tg-o1", {"x"}), peers);
  record_channel_gossip("B:1", {});
  EXPECT_EQ(targets("tg-o1", {"y"}), std::vector<std::string>{"A:1"});
}

TEST(ChannelGossip, PublishGoesOnlyToTheAnnouncingPeer) {
  hub_router();
  MeshPeer serving, idle;
  Mesh mesh({&serving, &idle});
  record_channel_gossip(serving.authority(), {{"tg-live", {"x"}}});
  run(realtime_publish("tg-live", channels({"x"}), 1, false));
  EXPECT_EQ(serving.wait_for(1).size(), 1u);
  // Nothing may reach the other peer: a fixed wait after the announcing one received.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(idle.received().empty()) << "in the 100 ms waited";
}

TEST(ChannelGossip, CycleAnnouncesTheRegisteredChannels) {
  MeshPeer peer;
  Mesh mesh({&peer});
  register_channel("an-o1", "a");
  register_channel("an-o1", "a");
  register_channel("an-o1", "b");
  unregister_channel("an-o1", "a");
  unregister_channel("an-o1", "b");
  {
    ScopedEnv self{{"CORVANE__WS_MESH_SELF", std::nullopt}};
    run(gossip_channels_once());
  }
  ScopedEnv self{{"CORVANE__WS_MESH_SELF", "10.0.0.1:8081"}};
  run(gossip_channels_once());
  const auto got = peer.wait_for(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].path, "/internal/ws/channels");
  auto gossip = read_mesh_gossip(got[0].body);
  ASSERT_TRUE(gossip.has_value()) << gossip.error();
  EXPECT_EQ(gossip->from, "10.0.0.1:8081");
  EXPECT_EQ(gossip->orgs.at("an-o1"), std::set<std::string>{"a"});
  unregister_channel("an-o1", "a");
  EXPECT_FALSE(channel_snapshot().contains("an-o1"));
}

TEST(MeshMessages, ReadersOfTheReceivingEndpoints) {
  auto publish = read_mesh_publish(R"({"org":"o","channels":["a"],"data":[1],"retain":false,"x":1})");
  ASSERT_TRUE(publish.has_value());
  EXPECT_EQ(write_mesh_publish(*publish), R"({"org":"o","channels":["a"],"data":[1],"retain":false})");
  // `data` and `retain` may be left out (null and false), also at the end of the array form.
  auto short_form = read_mesh_publish(R"({"org":"o","channels":["a"]})");
  ASSERT_TRUE(short_form.has_value());
  EXPECT_EQ(write_mesh_publish(*short_form),
            R"({"org":"o","channels":["a"],"data":null,"retain":false})");
  EXPECT_TRUE(read_mesh_publish(R"(["o",["a"]])").has_value());
  auto missing = read_mesh_publish(R"({"org":"o","retain":false})");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().find("missing field `channels`"), std::string::npos) << missing.error();

  // A message's id is read and written last.
  auto with_id = read_mesh_publish(R"({"org":"o","channels":["a"],"data":1,"retain":true,"id":"m-1"})");
  ASSERT_TRUE(with_id.has_value());
  EXPECT_EQ(with_id->id, "m-1");
  EXPECT_EQ(write_mesh_publish(*with_id), R"({"org":"o","channels":["a"],"data":1,"retain":true,"id":"m-1"})");

  auto mqtt = read_mesh_mqtt_publish(R"({"org":"o","topics":["t"],"payload_b64":"YWJj","qos":300,"retain":true})");
  EXPECT_FALSE(mqtt.has_value());
  auto mqtt_id = read_mesh_mqtt_publish(R"({"org":"o","topics":["t"],"payload_b64":"","id":"m-2"})");
  ASSERT_TRUE(mqtt_id.has_value());
  EXPECT_EQ(write_mesh_mqtt_publish(*mqtt_id),
            R"({"org":"o","topics":["t"],"payload_b64":"","qos":0,"retain":false,"id":"m-2"})");

  auto gossip = read_mesh_gossip(R"({"from":"n:1","orgs":{"o":["a","a","b"]}})");
  ASSERT_TRUE(gossip.has_value());
  EXPECT_EQ(gossip->orgs.at("o").size(), 2u);

  auto query = read_mesh_presence_query(R"({"org":"o","channel":"c"})");
  ASSERT_TRUE(query.has_value());
  EXPECT_EQ(write_mesh_presence_query(*query), R"({"org":"o","channel":"c"})");

  EXPECT_TRUE(read_presence_answer("[]").has_value());
  EXPECT_FALSE(read_presence_answer(R"([{"id":"a","id":"b"}])").has_value());
  EXPECT_FALSE(read_presence_answer(R"([{"id":1}])").has_value());
  EXPECT_FALSE(read_presence_answer(R"({"id":"a"})").has_value());
}

// The receiving endpoint publishes each id once, however many attempts of its delivery arrive,
// and answers every one of them as delivered; a body without an id (an older sender) is published
// each time.
TEST(MeshEndpoints, APublishIsPublishedOncePerId) {
  hub_router();
  auto local = subscriber({"ep-o1/x"});
  auto answer = [](std::string body) {
    return run(answer_mesh_request(std::string(kMeshPublishPath), std::move(body)));
  };
  const std::string first = R"({"org":"ep-o1","channels":["x"],"data":1,"retain":false,"id":")" +
                            to_string(new_uuid_v4()) + "\"}";
  for (int attempt = 0; attempt < 3; ++attempt) {
    const auto reply = answer(first);
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.body, R"({"delivered":1})");
  }
  answer(R"({"org":"ep-o1","channels":["x"],"data":2,"retain":false,"id":")" +
         to_string(new_uuid_v4()) + "\"}");
  for (int attempt = 0; attempt < 2; ++attempt) {
    answer(R"({"org":"ep-o1","channels":["x"],"data":3,"retain":false})");
  }
  EXPECT_EQ(drain(*local), (std::vector<std::string>{"1", "2", "3", "3"}));
}

}  // namespace
}  // namespace corvane::realtime
