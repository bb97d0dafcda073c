// The probes of the structures a managed node shares between organizations (the rows of
// "Shared structures" in docs/architecture.md that owner_shares_test.cpp walks): each floods one
// structure as organization A, within A's own rights or without credentials, and checks that
// organization B's answers, limits and captures are what they would be without A.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/json.hpp>

#include "core/json_write.hpp"
#include "core/uuid.hpp"
#include "owner_nodes.hpp"
#include "owner_shares.hpp"

namespace corvane::testing {
namespace {

namespace bj = boost::json;

std::string text(const bj::value& v) { return json::to_text(v); }

std::string mark(std::string_view what) {
  return "MARK-" + std::string(what) + "-" + to_string(new_uuid_v4()).substr(0, 8);
}

// A configuration "shop" whose one interface answers three times a minute per client address,
// the address read as `source` says.
std::string limited_shop(const char* source) {
  return text(bj::object{
      {"name", "shop"},
      {"interfaces",
       {{"limited",
         {{"route", "limited"},
          {"network", {{"source", source}, {"rate_limit", {{"requests", 3}, {"window", "60s"}}}}},
          {"actions", {{{"name", "Hi"}, {"json_output", {{"hi", "there"}}}}}}}}}}});
}

}  // namespace

// A's configuration is named like B's and reads the address its callers claim (`X-Real-IP`): A's
// calls under B's client address neither spend that client's calls at B nor show, in A's own
// limit, how many calls B's client made.
CORVANE_OWNER_SHARE_PROBE(network_rate_limits, "Network rate-limit counters") {
  TwoOrganizations n;
  if (!n.prepare()) return;
  n.deploy(limited_shop("real_ip"), n.a.uuid);
  n.deploy(limited_shop("client"), n.b.uuid);
  if (!n.start()) return;
  const std::string at_a = "/" + n.a.uuid + "/production/limited";
  const std::string at_b = "/" + n.b.uuid + "/production/limited";
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(call("GET", at_a, {{"X-Real-IP", "127.0.0.1"}}).status, 200) << i;
  }
  EXPECT_EQ(call("GET", at_a, {{"X-Real-IP", "127.0.0.1"}}).status, 429);
  for (int i = 0; i < 3; ++i) {
    const auto own = call("GET", at_b);
    EXPECT_EQ(own.status, 200) << "B's client, call " << i + 1 << ": " << own.body;
  }
  const auto fourth = call("GET", at_b);
  EXPECT_EQ(fourth.status, 429) << fourth.body;

  // B's client on another address makes its three calls; A, asking about that address, sees a
  // fresh limit of its own.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(call("GET", at_b, {}, {}, "127.0.0.2").status, 200);
  const auto asked = call("GET", at_a, {{"X-Real-IP", "127.0.0.2"}});
  EXPECT_EQ(asked.status, 200) << asked.head;
  EXPECT_EQ(asked.header("retry-after"), "");
}

// The message cache's per-organization key limit is spent only by the organization's own
// entries: A's tool checking 110 tokens whose `jti` spells B's UUID, and 110 failed MQTT logins
// as B with random passwords (no credentials at all), file nothing under B, whose next trace
// capture is kept.
CORVANE_OWNER_SHARE_PROBE(message_cache_keys, "Message cache") {
  TwoOrganizations n;
  if (!n.prepare(7)) return;
  const bj::object check{{"pointer", "/token"}, {"is_valid_jwt", "a-tool-secret"}};
  n.deploy(text(bj::object{{"name", "tools"},
                           {"interfaces",
                            {{"guarded",
                              {{"method", "POST"},
                               {"route", "guarded"},
                               {"actions",
                                {{{"name", "Check"},
                                  {"input", "a|body|"},
                                  {"assert", {{"tests", bj::array{check}}}}}}}}}}}}),
           n.a.uuid);
  const std::string config = n.deploy(
      text(bj::object{{"name", "shop"},
                      {"interfaces",
                       {{"echo",
                         {{"method", "POST"},
                          {"route", "echo"},
                          {"actions", {{{"name", "E"}, {"input", "a|body|"}}}}}}}}}),
      n.b.uuid);
  if (!n.start()) return;

  const auto names = spellings(n.b.uuid, 110);
  ASSERT_EQ(names.size(), 110u);
  for (const auto& jti : names) {
    const bj::object claims{
        {"typ", "mcp"}, {"jti", jti}, {"exp", managed_mode::testing::now_seconds() + 600}};
    const auto checked =
        call("POST", "/" + n.a.uuid + "/production/guarded", {},
             text(bj::object{{"token", managed_mode::testing::hs256(claims, "a-tool-secret")}}));
    ASSERT_NE(checked.status, 0) << jti;
  }
  const auto port = static_cast<std::uint16_t>(std::stoi(n.setting("CX_MQTT_V4_PORT")));
  ASSERT_TRUE(managed_mode::testing::eventually(
      [&] { return mqtt_login(port, "probe-ready", n.b.uuid, to_string(new_uuid_v4())) >= 0; },
      std::chrono::seconds(30)))
      << "the MQTT listener answers";
  for (int i = 0; i < 110; ++i) {
    EXPECT_NE(mqtt_login(port, "probe-" + std::to_string(i), n.b.uuid, to_string(new_uuid_v4())),
              0)
        << "a random password is no login";
  }

  const bj::object window{{"org_uuid", n.b.uuid}, {"config_uuid", config}};
  const auto opened = call("POST", "/trace", n.console(n.b), text(window));
  ASSERT_EQ(opened.status, 202) << opened.body;
  const std::string run = mark("B-RUN");
  const auto ran =
      call("POST", "/" + n.b.uuid + "/production/echo", {}, text(bj::object{{"m", run}}));
  ASSERT_EQ(ran.status, 200) << ran.body;
  const auto traces = call("POST", "/traces", n.console(n.b), text(window));
  ASSERT_EQ(traces.status, 200) << traces.body;
  EXPECT_NE(traces.body.find(run), std::string::npos) << traces.body;
}

}  // namespace corvane::testing
