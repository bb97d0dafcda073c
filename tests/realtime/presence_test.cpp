// Presence: members per connection and channel, the events published on the channel, the limit,
// the clean-up at close, and the member list merged with the mesh peers' answers.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "realtime/discovery.hpp"
#include "realtime/presence.hpp"
#include "support.hpp"

namespace corvane::realtime {
namespace {

using testing::drain;
using testing::MeshPeer;
using testing::run;
using testing::ScopedEnv;
using testing::subscriber;

Member member(std::string id, boost::json::value state = nullptr) {
  return Member{std::move(id), std::move(state)};
}

// Builds the event as exact text, so key order counts. The state is inserted as raw JSON, which
// means a string state would need its own quotes; the default is the JSON null.
std::string event(std::string_view action, std::string_view id, std::string_view state = "null") {
  return R"({"$presence":{"action":")" + std::string(action) + R"(","id":")" + std::string(id) +
         R"(","state":)" + std::string(state) + "}}";
}

// Sorts the identifiers so that comparisons do not depend on the order in which members are
// listed.
std::vector<std::string> ids(std::vector<Member> members) {
  std::vector<std::string> out;
  for (auto& m : members) out.push_back(m.id);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Presence, EnterReplacesLeaveAnnouncesAndCloseCleansUp) {
  ScopedEnv env{{"CORVANE__WS_MESH_TOKEN", std::nullopt}};
  // Subscribes before the first enter, so the queue holds the events from the start. Each topic is
  // the organization, a slash and the channel.
  auto watcher = subscriber({"pr-o1/room", "pr-o1/a/b"});
  EXPECT_EQ(run(enter_presence("pr-o1", "room", "conn1", member("u1", 5))),
            PresenceEnter::Entered);
  // The same connection enters the same channel again: u2 takes the place of u1, and the watcher
  // sees a second enter but no leave for u1.
  EXPECT_EQ(run(enter_presence("pr-o1", "room", "conn1", member("u2"))), PresenceEnter::Entered);
  EXPECT_EQ(ids(local_presence_members("pr-o1", "room")), std::vector<std::string>{"u2"});
  EXPECT_EQ(drain(*watcher), (std::vector<std::string>{event("enter", "u1", "5"),
                                                       event("enter", "u2")}));

  // Leaving a channel never entered changes and announces nothing.
  run(leave_presence("pr-o1", "other", "conn1"));
  EXPECT_TRUE(drain(*watcher).empty());

  // Two connections holding one identifier: one member listed, two leave events.
  run(enter_presence("pr-o1", "room", "conn2", member("u2")));
  EXPECT_EQ(run(presence_members("pr-o1", "room")).size(), 1u);
  // Discards the enter event of conn2, so the next comparison sees the leave alone.
  drain(*watcher);
  run(leave_presence("pr-o1", "room", "conn2"));
  EXPECT_EQ(drain(*watcher), std::vector<std::string>{event("leave", "u2")});

  // Closing drops every membership, a channel holding "/" included.
  run(enter_presence("pr-o1", "a/b", "conn1", member("u2")));
  drain(*watcher);
  run(drop_connection_presence("conn1"));
  auto left = drain(*watcher);
  std::sort(left.begin(), left.end());
  // conn1 held u2 in both "room" and "a/b", which gives one leave per channel. The texts are equal
  // because an event does not name its channel.
  EXPECT_EQ(left, (std::vector<std::string>{event("leave", "u2"), event("leave", "u2")}));
  EXPECT_TRUE(local_presence_members("pr-o1", "room").empty());
  EXPECT_TRUE(local_presence_members("pr-o1", "a/b").empty());
  // A second drop of the same connection finds no memberships and announces nothing.
  run(drop_connection_presence("conn1"));
  EXPECT_TRUE(drain(*watcher).empty());
}

TEST(Presence, LimitCountsChannelsHeld) {
  ScopedEnv env{{"CORVANE__RT_MAX_PRESENCE_PER_CONN", "2"}};
  EXPECT_EQ(run(enter_presence("lim-o1", "a", "c", member("u"))), PresenceEnter::Entered);
  EXPECT_EQ(run(enter_presence("lim-o1", "b", "c", member("u"))), PresenceEnter::Entered);
  EXPECT_EQ(run(enter_presence("lim-o1", "c", "c", member("u"))), PresenceEnter::LimitReached);
  // Connection c already holds a and b, so even entering a again is refused: at the limit, a
  // repeated enter does not count as a replacement.
  EXPECT_EQ(run(enter_presence("lim-o1", "a", "c", member("u"))), PresenceEnter::LimitReached);
  // Connection d holds no channel yet, so the refusal comes from the organization key: "+" is a
  // topic wildcard, and it gets the same result as a full connection.
  EXPECT_EQ(run(enter_presence("+", "a", "d", member("u"))), PresenceEnter::LimitReached);
  // The new value applies to the next enter, so the limit is not fixed at first use. Zero refuses
  // even the first channel of a connection.
  env.set("CORVANE__RT_MAX_PRESENCE_PER_CONN", "0");
  EXPECT_EQ(run(enter_presence("lim-o1", "z", "e", member("u"))), PresenceEnter::LimitReached);
  run(drop_connection_presence("c"));
}

TEST(Presence, MembersMergeThePeersAnswers) {
  MeshPeer good, bad, disabled;
  // The answer repeats the local identifier, carries an unknown key and leaves out the state of
  // p2; the merge has to cope with all three.
  good.script({{200, R"([{"id":"local"},{"id":"p1","state":{"x":1},"extra":true},{"id":"p2"}])"}});
  // The second element has no id, which discards the whole answer: b1 is missing from the merged
  // list although its own element is well formed.
  bad.script({{200, R"([{"id":"b1"},{"state":1}])"}});
  disabled.script({{404, "mesh disabled"}});
  ScopedEnv env{{"CORVANE__WS_MESH_TOKEN", std::nullopt}};
  // Enters before the peers are configured, so the one request expected at the good peer below is
  // the member query.
  run(enter_presence("pm-o1", "room", "pm-conn", member("local", "mine")));
  env.set("CORVANE__WS_MESH_TOKEN", "mesh-secret");
  env.set("CORVANE__WS_MESH_PEERS",
          good.authority() + "," + bad.authority() + "," + disabled.authority());
  run(refresh_mesh_peers());

  const auto members = run(presence_members("pm-o1", "room"));
  EXPECT_EQ(ids(members), (std::vector<std::string>{"local", "p1", "p2"}));
  for (const auto& m : members) {
    if (m.id == "local") {
      // Both this process and the good peer list "local"; the local entry wins and keeps its
      // state.
      EXPECT_EQ(m.state, boost::json::value("mine"));
    } else if (m.id == "p1") {
      EXPECT_EQ(m.state, boost::json::parse(R"({"x":1})"));
    } else {
      EXPECT_TRUE(m.state.is_null());
    }
  }
  const auto asked = good.received();
  // Stops the test here on a wrong count, because the lines below index the first request.
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].path, "/internal/ws/presence");
  EXPECT_EQ(asked[0].body, R"({"org":"pm-o1","channel":"room"})");
  EXPECT_EQ(asked[0].token, "mesh-secret");

  env.set("CORVANE__WS_MESH_TOKEN", std::nullopt);
  run(drop_connection_presence("pm-conn"));
  EXPECT_TRUE(run(presence_members("pm-o1", "nobody")).empty());
}

}  // namespace
}  // namespace corvane::realtime
