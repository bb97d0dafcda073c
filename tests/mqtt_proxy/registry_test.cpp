// The connection registry, the expiry rule and connection termination, on records without
// sockets (their control handles stand for the connection's tasks).

#include <atomic>

#include "mqtt_proxy/registry.hpp"
#include "mqtt_proxy/termination.hpp"
#include "support.hpp"

namespace corvane::mqtt_proxy {
namespace {

using namespace testing;

// Builds a record without registering it; the tests do that themselves. Both timestamps hold the
// same second, so absolute and idle expiry start level. The expiry duration stays at its default,
// which sets no limit until a test assigns one.
ConnectionRef record(std::string org, std::string client,
                     MqttProtocolVersion version = MqttProtocolVersion::V4,
                     bool anonymous = false) {
  auto r = std::make_shared<ProxiedConnection>();
  r->client_id = std::move(client);
  r->organization_uuid = std::move(org);
  r->protocol_version = version;
  r->is_anonymous = anonymous;
  r->remote_addr = "127.0.0.1:5000";
  r->connected_at = unix_now_secs();
  r->last_activity = r->connected_at;
  return r;
}

// The registry is reached through free functions and outlives a test, so the organization name is
// used here alone and every record is taken out again at the end. The event counts rely on the log
// being cleared first.
TEST(Registry, RegisterReplaceAndCount) {
  auto& log = LogLines::get();
  log.clear();
  const std::string org = "reg-org-1";
  auto first = record(org, "c1");
  register_connection(first);
  // The protocol version is part of the key, so c1 over V4 and c1 over V5 are two records. With
  // the anonymous one that makes 3 in total, split 2 and 1 by the optional filter.
  register_connection(record(org, "c1", MqttProtocolVersion::V5));
  register_connection(record(org, "anon", MqttProtocolVersion::V4, true));
  EXPECT_EQ(organization_connection_count(org), 3u);
  EXPECT_EQ(organization_connection_count(org, false), 2u);
  EXPECT_EQ(organization_connection_count(org, true), 1u);

  // The same key again replaces the first record; the count stays.
  auto second = record(org, "c1");
  register_connection(second);
  EXPECT_EQ(log.events("Connection already exists, replacing").size(), 1u);
  EXPECT_EQ(log.events("Registered new MQTT connection").back().at("fields").at(
                "total_org_connections"),
            3);
  // A client without a login under a logged-in client's identifier is filed beside it: it
  // neither replaces that record nor shares its shutdown key.
  auto stranger = record(org, "c1", MqttProtocolVersion::V4, true);
  register_connection(stranger);
  EXPECT_EQ(log.events("Connection already exists, replacing").size(), 1u);
  EXPECT_EQ(organization_connection_count(org), 4u);
  EXPECT_NE(stranger->shutdown_key(), second->shutdown_key());
  // The pointer beside the key says whose clean-up this is: the entry goes only if it still holds
  // that very record.
  unregister_connection(stranger->key(), stranger.get());
  // The replaced connection's clean-up leaves the newer record in place.
  unregister_connection(first->key(), first.get());
  // Four records less the stranger leave 3. The call for the first record took nothing away, and
  // it is logged as not found even though its key is still in use.
  EXPECT_EQ(organization_connection_count(org), 3u);
  EXPECT_EQ(log.events("Connection not found for unregistration").size(), 1u);

  unregister_connection(second->key(), second.get());
  // Without a pointer the key alone decides, whichever record is filed under it.
  unregister_connection({"c1", org, MqttProtocolVersion::V5});
  unregister_connection({"anon", org, MqttProtocolVersion::V4, true});
  // Removing the last record removes the organization too, so the count is absent rather than 0.
  EXPECT_FALSE(organization_connection_count(org).has_value());
  EXPECT_EQ(log.events("Removed empty organization").size(), 1u);
  unregister_connection({"ghost", "no-such-org", MqttProtocolVersion::V4});
  EXPECT_EQ(log.events("Connection not found for unregistration").size(), 2u);
}

// Each row is turned into a record as seen at one fixed time, so the results don't depend on the
// clock. The limit is exclusive: with 120 seconds allowed, an age of 120 has 0 left but is not
// expired, and 121 is.
TEST(Registry, ExpiryRule) {
  struct Case {
    std::uint64_t expiry;
    std::uint32_t nanos;
    // Chooses the timestamp that counts. With it set, a connection 1,000,000 seconds old but idle
    // for 10 of its 120 seconds still has 110 left.
    bool idle;
    std::uint64_t age;       // now - connected_at
    std::uint64_t idle_for;  // now - last_activity
    bool expired;
    // No value means the connection has no expiry at all, while 0 means the time is used up.
    std::optional<std::uint64_t> remaining;
  };
  const std::vector<Case> cases = {
      {0, 0, false, 1'000'000, 0, false, std::nullopt},
      {0, 5, false, 1'000'000, 0, true, 0},  // not zero: whole seconds 0
      {120, 0, false, 120, 0, false, 0},
      {120, 0, false, 121, 0, true, 0},
      {120, 0, false, 30, 0, false, 90},
      {120, 0, true, 1'000'000, 10, false, 110},
      {90, 0, true, 100, 95, true, 0},
  };
  // Must be at least the largest age in the table, because the subtractions below are unsigned and
  // would wrap.
  const std::uint64_t now = 2'000'000;
  for (const auto& c : cases) {
    ProxiedConnection r;
    r.expiry_duration = {c.expiry, c.nanos};
    r.use_idle_expiry = c.idle;
    r.connected_at = now - c.age;
    r.last_activity = now - c.idle_for;
    EXPECT_EQ(is_expired(r, now), c.expired) << c.expiry << "/" << c.age;
    EXPECT_EQ(time_until_expiry(r, now), c.remaining) << c.expiry << "/" << c.age;
  }
  // A clock step backwards: no time has passed.
  ProxiedConnection later;
  later.expiry_duration = {60, 0};
  // The start lies 100 seconds ahead of now. A plain unsigned difference would wrap to a huge age
  // and expire the record; the age counts as 0 instead, which leaves the full 60 seconds.
  later.connected_at = now + 100;
  EXPECT_FALSE(is_expired(later, now));
  EXPECT_EQ(time_until_expiry(later, now), 60u);
}

TEST(Registry, ShutdownSenders) {
  auto older = make_one_shot();
  auto newer = make_one_shot();
  file_shutdown_sender("o1:c:MQTT v4", std::move(older.sender));
  file_shutdown_sender("o1:c:MQTT v5", make_one_shot().sender);
  // The organization o10 begins with the same characters as o1, so listing the keys of o1 must
  // match up to the colon and not just the prefix.
  file_shutdown_sender("o10:c:MQTT v4", make_one_shot().sender);
  EXPECT_FALSE(older.wait->fired());
  // A newer connection with the same key asks the older one to shut down.
  file_shutdown_sender("o1:c:MQTT v4", std::move(newer.sender));
  EXPECT_TRUE(older.wait->fired());
  // The older connection's clean-up leaves the newer entry.
  remove_shutdown_sender("o1:c:MQTT v4", &older.wait);
  // The wait passed to the removal identifies its owner. The entry now belongs to the newer
  // connection, so it stays and its signal has not fired.
  EXPECT_FALSE(newer.wait->fired());
  auto keys = org_connection_keys("o1");
  // Sorted so that the comparison doesn't depend on the order in which the keys are listed.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"o1:c:MQTT v4", "o1:c:MQTT v5"}));
  // The result tells whether a sender was filed under the key, hence false for o2 below.
  EXPECT_TRUE(send_shutdown("o1:c:MQTT v4"));
  EXPECT_TRUE(newer.wait->fired());
  EXPECT_FALSE(send_shutdown("o2:c:MQTT v4"));
  for (const auto& key : {"o1:c:MQTT v4", "o1:c:MQTT v5", "o10:c:MQTT v4"}) {
    remove_shutdown_sender(key);
  }
  EXPECT_TRUE(org_connection_keys("o1").empty());
}

// Terminating the same control twice shows which steps happen once and which repeat. The signal
// and the abort handle are taken out of their slots by the first call, so the second finds them
// empty.
TEST(Termination, ForceTerminateEmptiesTheSlots) {
  auto& log = LogLines::get();
  log.clear();
  auto control = std::make_shared<ConnectionControl>();
  auto graceful = make_one_shot();
  std::atomic<int> aborts = 0;
  std::atomic<int> woken = 0;
  control->shutdown_signal = std::move(graceful.sender);
  control->abort_handle = [&aborts] { ++aborts; };
  auto subscription = control->force_close.subscribe([&woken] { ++woken; });
  // The connection's tasks never report their end here: each call waits out its bound.
  const auto start = std::chrono::steady_clock::now();
  run(force_terminate_connection(control));
  run(force_terminate_connection(control));
  // This is the time of both calls together, not of one.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  EXPECT_TRUE(graceful.wait->fired());
  EXPECT_EQ(aborts, 1);
  // Unlike the two slots, the force-close notification goes out on each call, so its subscriber
  // wakes twice.
  EXPECT_EQ(woken, 2);
  EXPECT_EQ(log.events("Sending graceful shutdown signal").size(), 1u);
  EXPECT_EQ(log.events("Forcefully aborting connection proxy task").size(), 1u);
  EXPECT_EQ(log.events("Forceful connection termination complete").size(), 2u);
}

TEST(Termination, DisconnectOrganization) {
  auto& log = LogLines::get();
  log.clear();
  const std::string org = "disc-org";
  std::vector<ConnectionRef> records;
  std::vector<OneShot> channels;
  for (int i = 0; i < 3; ++i) {
    auto r = record(org, "c" + std::to_string(i));
    auto channel = make_one_shot();
    // The wait is shared by the record and the test's own list, so the test can still see it fire
    // after the record has been unregistered.
    r->shutdown_channel = channel.wait;
    register_connection(r);
    file_shutdown_sender(r->shutdown_key(), std::move(channel.sender));
    records.push_back(r);
    channels.push_back(std::move(channel));
  }
  EXPECT_EQ(run(disconnect_organization(org)), 3u);
  // The terminations run side by side: all three begin before the first has waited out its bound
  // (these records have no tasks that could report their end).
  std::vector<std::string> order;
  // Counting the events can't show overlap, so their order is collected. Terminations run one
  // after another would give start, end, start, end.
  for (const auto& line : log.lines()) {
    if (line.find("Terminating TCP connection for client") != std::string::npos) {
      order.push_back("start");
    }
    if (line.find("Disconnected client with TCP termination") != std::string::npos) {
      order.push_back("end");
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"start", "start", "start", "end", "end", "end"}));
  // Disconnecting clears both stores, the registry and the shutdown senders.
  EXPECT_FALSE(organization_connection_count(org).has_value());
  EXPECT_TRUE(org_connection_keys(org).empty());
  for (const auto& c : channels) EXPECT_TRUE(c.wait->fired());
  EXPECT_EQ(log.events("Terminating TCP connection for client").size(), 3u);
  EXPECT_EQ(log.events("Disconnected client with TCP termination").size(), 3u);
  EXPECT_EQ(run(disconnect_organization("nobody")), 0u);
}

TEST(Termination, ExpiryPass) {
  auto& log = LogLines::get();
  log.clear();
  const std::string org = "expiry-org";
  auto old = record(org, "old");
  old->expiry_duration = {10, 0};
  // Eleven seconds against a limit of ten is the smallest whole-second age that counts as expired.
  old->connected_at = unix_now_secs() - 11;
  auto channel = make_one_shot();
  old->shutdown_channel = channel.wait;
  auto fresh = record(org, "fresh");
  fresh->expiry_duration = {10, 0};
  auto forever = record(org, "forever");
  // Connected at second 0, this record has an enormous age and survives only because its expiry
  // duration was left at the default.
  forever->connected_at = 0;
  for (const auto& r : {old, fresh, forever}) register_connection(r);
  file_shutdown_sender(old->shutdown_key(), std::move(channel.sender));
  bool graceful_sent = false;
  auto graceful = make_one_shot();
  // A second signal beside the filed sender: one is held by the connection's control, the other is
  // found by key. The pass has to fire both.
  old->control->shutdown_signal = std::move(graceful.sender);

  // The pass takes no organization, so an expired record left behind by another test would be
  // counted here as well.
  EXPECT_EQ(run(cleanup_expired_connections()), 1u);
  graceful_sent = graceful.wait->fired();
  EXPECT_TRUE(graceful_sent);
  EXPECT_TRUE(channel.wait->fired());
  EXPECT_EQ(organization_connection_count(org), 2u);
  EXPECT_EQ(log.events("MQTT found expired connections to clean up").at(0).at("fields").at(
                "expired_count"),
            1);

  // The task: a pass at once, then it ends on the shutdown.
  Notification shutdown;
  // Taken before the notifying thread exists, so the notification can't come first.
  auto wait = shutdown.make_wait();
  std::thread stopper([&shutdown] {
    std::this_thread::sleep_for(200ms);
    shutdown.notify_all();
  });
  run(run_connection_expiry(wait));
  // The thread refers to the local notification and must end before that goes out of scope.
  stopper.join();
  EXPECT_EQ(log.events("Starting connection expiry task with proper TCP cleanup").size(), 1u);
  EXPECT_EQ(log.events("Shutting down connection expiry task").size(), 1u);
  for (const auto& r : {fresh, forever}) unregister_connection(r->key());
}

}  // namespace
}  // namespace corvane::mqtt_proxy
