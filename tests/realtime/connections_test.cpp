// The connection registry: limits per owner, replacement, removal, and the expiry sweep.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <boost/json.hpp>

#include "realtime/connections.hpp"
#include "realtime/shares.hpp"
#include "support.hpp"

namespace corvane::realtime {
namespace {

using testing::LogLines;
using testing::runtime;
using testing::ScopedEnv;

// Sets both timestamps to the same chosen value, so the expiry cases below work on fixed numbers
// instead of the real clock. No owner is passed here, and the tests then find such a record under
// `key(org)`.
std::shared_ptr<ConnectionRecord> record(std::string org, std::string id,
                                         std::uint64_t created = 1000) {
  auto r = new_connection_record(std::move(id), std::move(org), "127.0.0.1:5000");
  r->created_at = created;
  r->last_active = created;
  return r;
}

// The share key of an organization key.
std::string key(std::string_view org) { return organization_share_key(org); }

TEST(ConnectionRegistry, LimitsReplacesAndRemoves) {
  ASSERT_TRUE(register_connection(record("reg-o1", "c1"), 2).has_value());
  ASSERT_TRUE(register_connection(record("reg-o1", "c2"), 2).has_value());
  // Two records already fill the limit of 2, so the third is refused and the error carries both
  // numbers. The refusal adds nothing: the count stays 2.
  auto refused = register_connection(record("reg-o1", "c3"), 2);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().current, 2u);
  EXPECT_EQ(refused.error().maximum, 2u);
  EXPECT_EQ(refused.error().text(), "connection limit reached for organization (2/2)");
  EXPECT_EQ(org_connection_count(key("reg-o1")), 2u);
  // A limit of 0 means no limit, so the identifier just refused now goes in as the third.
  ASSERT_TRUE(register_connection(record("reg-o1", "c3"), 0).has_value());
  EXPECT_EQ(org_connection_count(key("reg-o1")), 3u);

  // The same identifier replaces its record.
  auto replacement = record("reg-o1", "c1");
  ASSERT_TRUE(register_connection(replacement, 0).has_value());
  EXPECT_EQ(org_connection_count(key("reg-o1")), 3u);

  // Removing an unknown identifier, or a known one under an unknown owner, does nothing. The
  // registry outlives a single test, so each test uses its own organization names and removes what
  // it registered.
  unregister_connection(key("reg-o1"), "unknown");
  unregister_connection(key("reg-unknown"), "c1");
  for (auto id : {"c1", "c2", "c3"}) unregister_connection(key("reg-o1"), id);
  EXPECT_EQ(org_connection_count(key("reg-o1")), 0u);
}

// Every spelling of an organization's UUID is one owner; a connection nothing verified counts
// under its client address, whichever organization it names.
TEST(ConnectionRegistry, OwnersAreOrganizationValuesOrClientAddresses) {
  const std::string lower = "6f1d3a2b-4c5e-4f70-8a9b-0c1d2e3f4a5b";
  const std::string upper = "6F1D3A2B-4C5E-4F70-8A9B-0C1D2E3F4A5B";
  // For a verified connection the address plays no part: two addresses and two spellings give one
  // owner. Text that is not a UUID becomes a `key:` owner instead.
  EXPECT_EQ(connection_owner(lower, true, "10.0.0.1"), connection_owner(upper, true, "10.0.0.2"));
  EXPECT_EQ(connection_owner(upper, true, ""), "org:" + lower);
  EXPECT_EQ(connection_owner(lower, false, "10.0.0.1"), "anon:10.0.0.1");
  EXPECT_EQ(connection_owner("chat-room", true, "10.0.0.1"), "key:chat-room");
  ASSERT_TRUE(register_connection(record(lower, "s1"), 2).has_value());
  ASSERT_TRUE(register_connection(record(upper, "s2"), 2).has_value());
  // The braced form is a third spelling of the same UUID, so it meets the limit that s1 and s2
  // have filled.
  EXPECT_FALSE(register_connection(record("{" + upper + "}", "s3"), 2).has_value());
  auto unverified = new_connection_record("s4", lower, "10.0.0.9:1",
                                          connection_owner(lower, false, "10.0.0.9"));
  ASSERT_TRUE(register_connection(unverified, 2).has_value());
  EXPECT_EQ(org_connection_count(key(lower)), 2u);
  EXPECT_EQ(org_connection_count("anon:10.0.0.9"), 1u);
  for (auto id : {"s1", "s2"}) unregister_connection(key(lower), id);
  unregister_connection("anon:10.0.0.9", "s4");
  EXPECT_EQ(org_connection_count(key(lower)), 0u);
}

TEST(ConnectionRegistry, NodeWideOrganizationBound) {
  ScopedEnv env{{"CORVANE__RT_MAX_ORGS", "0"}};
  // The per-owner limit is off (0), so only the node-wide bound can refuse this new owner, and
  // `node_full` tells the two refusals apart.
  auto refused = register_connection(record("reg-new", "c1"), 0);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().node_full);
}

TEST(ConnectionExpiry, IdleAndLifetimeRules) {
  struct Case {
    std::string name;
    ConnectionSettings settings;
    std::uint64_t created, last_active, now;
    bool expired;
  };
  // Settings are idle timeout, maximum lifetime and cleanup interval, in seconds; 0 turns a rule
  // off. Reaching a limit exactly expires: 1300 - 1000 = 300 closes, 299 does not. In the third
  // case the connection was idle for 1 second, but 4600 - 1000 = 3600 reaches its lifetime. In the
  // last, `now` is before both timestamps, where a plain unsigned subtraction would wrap to a huge
  // age.
  const Case cases[] = {
      {"idle 299 of 300 kept", {300, 0, 60}, 1000, 1000, 1299, false},
      {"idle 300 of 300 closed", {300, 0, 60}, 1000, 1000, 1300, true},
      {"active but too old", {300, 3600, 60}, 1000, 4599, 4600, true},
      {"active and young", {300, 3600, 60}, 1000, 4500, 4599, false},
      {"both rules off", {0, 0, 60}, 0, 0, 1'000'000, false},
      {"clock went back", {300, 10, 60}, 5000, 5000, 100, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string org = "exp-o" + std::to_string(++n);
    auto r = record(org, "conn", c.created);
    r->last_active = c.last_active;
    ASSERT_TRUE(register_connection(r, 0).has_value());
    // Drops earlier lines, so a match below can only come from this case's sweep.
    LogLines::get().clear();
    const auto expired = expire_connections(c.now, c.settings);
    // The sweep covers the whole registry, so the result is searched for this case's organization
    // rather than counted.
    const bool closed = std::any_of(expired.begin(), expired.end(),
                                    [&](const auto& e) { return e.organization_uuid == org; });
    EXPECT_EQ(closed, c.expired) << c.name;
    // Expiry has to both fire the record's close signal and take it out of the registry; a kept
    // record shows neither.
    EXPECT_EQ(r->close_signal->fired(), c.expired) << c.name;
    EXPECT_EQ(org_connection_count(key(org)), c.expired ? 0u : 1u) << c.name;
    if (c.expired) {
      const auto lines = LogLines::get().events("realtime terminating connection (expired)");
      ASSERT_FALSE(lines.empty()) << c.name;
      EXPECT_EQ(lines.back().at("fields").at("organization_uuid"), boost::json::value(org));
      EXPECT_EQ(lines.back().at("fields").at("connection_id"), "conn");
    }
    // Needed for the kept cases: the record idle for 299 seconds would otherwise expire in the
    // next case's sweep at 1300. For an expired one it does nothing.
    unregister_connection(key(org), "conn");
  }
}

TEST(CloseSignal, WakesWaitersOnceFired) {
  CloseSignal signal;
  auto waiting = boost::asio::co_spawn(runtime().io_context(), signal.wait(),
                                       boost::asio::use_future);
  // The timeout shows the wait is still pending before the signal fires.
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(30)), std::future_status::timeout);
  signal.fire();
  // Firing again is allowed and changes nothing.
  signal.fire();
  // Blocks until the coroutine ends, which also keeps the local `signal` alive for as long as it
  // is being waited on.
  waiting.get();
  EXPECT_TRUE(signal.fired());
  // A wait after the signal fired completes at once.
  boost::asio::co_spawn(runtime().io_context(), signal.wait(), boost::asio::use_future).get();
}

TEST(ConnectionSettingsSlot, DefaultsUntilSet) {
  // Must be read before anything sets the slot; the same values are put back at the end, since the
  // settings are shared by the whole process.
  const auto defaults = current_connection_settings();
  EXPECT_EQ(defaults.idle_timeout_secs, 300u);
  EXPECT_EQ(defaults.max_lifetime_secs, 0u);
  EXPECT_EQ(defaults.cleanup_interval_secs, 60u);
  set_connection_settings({10, 20, 0});
  EXPECT_EQ(current_connection_settings().max_lifetime_secs, 20u);
  set_connection_settings(defaults);
}

}  // namespace
}  // namespace corvane::realtime
