// The realtime route of a self-hosted server end to end with a Beast client: refusals before the
// upgrade, the session protocol, interface frames, the size and binary rules, the connection
// limit and the subscribe authorizer.

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "realtime/connections.hpp"
#include "realtime/gossip.hpp"
#include "realtime/hub.hpp"
#include "realtime/presence.hpp"
#include "realtime/shares.hpp"
#include "support/log_lines.hpp"
#include "support/peak_memory.hpp"
#include "support/loopback_server.hpp"
#include "websocket/support.hpp"

namespace corvane::websocket::testing {
namespace {

constexpr std::string_view kConfig = R"({"name":"realtime","interfaces":{
  "chat":{"ws":"on","actions":[{"name":"echo","json_output":{"echo":"a|body|"}}]},
  "guarded":{"ws":"on","subscribe_authorizer":"gate",
             "actions":[{"name":"a","json_output":1}]},
  "staff":{"ws":"on","subscribe_authorizer":"not-admin",
           "actions":[{"name":"a","json_output":1}]},
  "not-admin":{"actions":[{"name":"check","json_output":{"channel":"a|body::channel|"},
      "assert":{"tests":[{"value":"channel","is_not_equal_to":"admin"}],
                "http_code_on_error":403}}]},
  "gate":{"actions":[{"name":"check",
      "json_output":{"channel":"a|body::channel|","method":"a|request::method|",
                     "jwt":"a|headers::corvane-jwt|"},
      "assert":{"tests":[{"value":"channel","is_equal_to":"ok"},
                         {"value":"jwt","is_equal_to":"secret"}],
                "http_code_on_error":403}}]}}})";

class Gateway : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    load_config("gateway-test.json", kConfig);
    ::unsetenv("CORVANE__WS_MAX_CONN_PER_ORG");
    ::unsetenv("CORVANE__WS_MAX_FRAME_BYTES");
    init_ws_settings();
    server_ = std::make_unique<GatewayServer>(false);
  }
  static void TearDownTestSuite() { server_.reset(); }
  static std::uint16_t port() { return server_->port(); }

  static inline std::unique_ptr<GatewayServer> server_;
};

// The echo action's data in a run's body.
boost::json::value echoed(const boost::json::value& body) {
  const auto* data = body.is_object() ? body.as_object().if_contains("data") : nullptr;
  if (data == nullptr || !data->is_object() || !data->as_object().contains("echo")) return body;
  return data->as_object().at("echo").as_object().at("data");
}

// Waits until the organization's connections on this node are `n` (for thirty seconds at the
// most, a bound that only ends the wait).
void await_connections(std::string_view org, std::uint32_t n) {
  const std::string owner = realtime::organization_share_key(org);
  for (int i = 0; i < 3000 && realtime::org_connection_count(owner) != n; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(realtime::org_connection_count(owner), n);
}

TEST_F(Gateway, RefusesBadRoutesAndRequestsBeforeTheUpgrade) {
  EXPECT_EQ(plain_request(port(), "/ws/a%2Fb/production/chat").status, 400u);
  EXPECT_EQ(plain_request(port(), "/ws/%2B/production/chat").status, 400u);
  EXPECT_EQ(plain_request(port(), "/ws/a%00/production/chat").status, 400u);
  EXPECT_EQ(plain_request(port(), "/ws/org/production/chat", {}, http::verb::post).status, 405u);
  EXPECT_EQ(plain_request(port(), "/mqtt", {}, http::verb::post).status, 405u);
  EXPECT_EQ(plain_request(port(), "/ws/org/production/chat", {}, http::verb::get, false).status, 400u);
  // Two or four segments under /ws/ are no WebSocket route.
  EXPECT_EQ(plain_request(port(), "/ws/org/production").status, 404u);
}

TEST_F(Gateway, SessionProtocolSubscribesPublishesAndReplaysHistory) {
  const std::string org = "org-session";
  realtime::publish_realtime(org, {"news"}, json(R"({"n":1})"), false);
  realtime::publish_realtime(org, {"news"}, json(R"({"n":2})"), false);
  auto reader = Client::open(port(), "/ws/" + org + "/production/chat");
  ASSERT_TRUE(reader);
  reader->text(R"({"cx_subscribe":["news","other"],"history":5})");
  EXPECT_EQ(reader->next_json(), json(R"({"cx_subscribed":["news","other"]})"));
  EXPECT_EQ(reader->next_json(), json(R"({"cx_channel":"news","data":{"n":1},"cx_history":true})"));
  EXPECT_EQ(reader->next_json(), json(R"({"cx_channel":"news","data":{"n":2},"cx_history":true})"));

  auto writer = Client::open(port(), "/ws/" + org + "/production/chat");
  ASSERT_TRUE(writer);
  writer->text(R"({"cx_publish":{"channels":"news","data":{"n":3}}})");
  EXPECT_EQ(writer->next_json(), json(R"({"cx_published":["news"],"delivered":1})"));
  EXPECT_EQ(reader->next_json(), json(R"({"cx_channel":"news","data":{"n":3}})"));

  // Presence: entries reach the channel's subscribers as events; the list names the member.
  writer->text(R"({"cx_presence_enter":{"channel":"news","id":"ada","state":{"away":false}}})");
  EXPECT_EQ(writer->next_json(), json(R"({"cx_presence_entered":"news"})"));
  EXPECT_TRUE(reader->next_json().as_object().at("data").as_object().contains("$presence"));
  writer->text(R"({"cx_presence_get":{"channel":"news"}})");
  EXPECT_EQ(writer->next_json(),
            json(R"({"cx_presence":{"channel":"news","members":[{"id":"ada","state":{"away":false}}]}})"));

  reader->text(R"({"cx_unsubscribe":"news"})");
  EXPECT_EQ(reader->next_json(), json(R"({"cx_unsubscribed":["news"]})"));
  // An empty subscribe sends nothing: the next reply is the one to the frame after it.
  reader->text(R"({"cx_subscribe":[]})");
  reader->text(R"({"cx_presence_leave":{"channel":""}})");
  EXPECT_EQ(reader->next_json(), json(R"({"cx_presence_left":""})"));

  // A writer that closes leaves its presence (an event on the channel) and the registry.
  writer.reset();
  await_connections(org, 1);
  reader.reset();
  await_connections(org, 0);
}

TEST_F(Gateway, OtherFramesRunTheInterfaceAndItsBodyComesBack) {
  auto client = Client::open(port(), "/ws/org-frames/production/chat");
  ASSERT_TRUE(client);
  client->text("hello");
  EXPECT_EQ(echoed(client->next_json()), json(R"({"echo":"hello"})"));
  client->text(R"({"x":[1,2]})");
  EXPECT_EQ(echoed(client->next_json()), json(R"({"echo":{"x":[1,2]}})"));
  // A session message without what it needs is answered, and runs nothing: cx_publish without
  // channels.
  client->text(R"({"cx_publish":{"channels":[]}})");
  EXPECT_EQ(client->next_json(), json(R"({"cx_error":"cx_publish needs channels"})"));

  auto missing = Client::open(port(), "/ws/org-frames/production/absent");
  ASSERT_TRUE(missing);
  missing->text("{}");
  EXPECT_EQ(missing->next_json(), json(R"({"error":"no WS interface 'absent' found"})"));
  // The runs are counted for the route's organization with the origin "ws".
  telemetry::ApiCounter::Key key{"config_run", "count",
                                   {"org-frames", "unknown", "production", "unmanaged", "unknown", "ws"}};
  EXPECT_EQ(server_->counter()->total(key), 2u);
}

TEST_F(Gateway, OversizedAndBinaryFramesAnswerErrorsOnAnOpenConnection) {
  ::setenv("CORVANE__WS_MAX_FRAME_BYTES", "16", 1);
  init_ws_settings();
  auto client = Client::open(port(), "/ws/org-size/production/chat");
  ::unsetenv("CORVANE__WS_MAX_FRAME_BYTES");
  init_ws_settings();
  ASSERT_TRUE(client);
  client->text("\"0123456789abcd\"");  // exactly 16 bytes
  EXPECT_EQ(echoed(client->next_json()), json(R"({"echo":"0123456789abcd"})"));
  client->text("\"0123456789abcde\"");
  EXPECT_EQ(client->next_json(), json(R"({"cx_error":"frame too large"})"));
  client->text(std::string(1 << 20, 'x'));
  EXPECT_EQ(client->next_json(), json(R"({"cx_error":"frame too large"})"));
  client->binary(std::string(100000, '\0'));
  EXPECT_EQ(client->next_json(), json(R"({"cx_error":"binary frames not supported"})"));
  client->text("1");
  EXPECT_EQ(echoed(client->next_json()), json(R"({"echo":1})"));
}

// A message is bounded whatever frames carry it: on the gateway's route one of 16 MiB in 256
// frames (its first and continuation frames) is answered as too large and the connection goes
// on, one whose continuation frame takes it past 16 MiB is closed with 1009 at that frame's
// header, and the process's peak memory grows by less than 100 MB; on /mqtt, whose messages are at most 64 KiB, a message
// of two frames of 40 KiB is closed with 1009. Control frames are at most 125 bytes and never
// fragmented (RFC 6455 section 5.5): a longer Ping, one announcing 2^63 bytes and a fragmented
// one close the connection with 1002.
TEST_F(Gateway, MessagesAndControlFramesAreBoundedWhateverTheirFrames) {
  ::setenv("CORVANE__WS_MAX_FRAME_BYTES", "16", 1);
  init_ws_settings();
  auto chat = Client::open(port(), "/ws/org-fragments/production/chat");
  ::unsetenv("CORVANE__WS_MAX_FRAME_BYTES");
  init_ws_settings();
  ASSERT_TRUE(chat);
  const long peak_before = corvane::testing::own_peak_memory_kb();
  const std::string piece(64 * 1024, 'x');
  ASSERT_TRUE(chat->fragmented(false, piece, 256));
  EXPECT_EQ(chat->next_json(), json(R"({"cx_error":"frame too large"})"));
  chat->text("1");
  EXPECT_EQ(echoed(chat->next_json()), json(R"({"echo":1})"));
  // A client's frames are masked: the second byte's high bit, then the key (zero) after the length.
  const std::string key(4, '\0');
  std::string sixteen_mib = std::string("\x01\xff", 2) + std::string(4, '\0') + "\x01" +
                            std::string(3, '\0') + key;
  sixteen_mib.append(16 << 20, 'x');
  chat->raw(sixteen_mib + std::string("\x80\x81", 2) + key + "x");
  EXPECT_FALSE(chat->next());
  EXPECT_TRUE(chat->closed());
  EXPECT_EQ(chat->close_reason().code, ws::close_code::too_big);
  const long growth_kb = corvane::testing::own_peak_memory_kb() - peak_before;
  EXPECT_LT(growth_kb, 100 * 1024) << "peak memory grew by " << growth_kb << " kB";
  auto mqtt = Client::open(port(), "/mqtt", {}, nullptr, "mqtt");
  ASSERT_TRUE(mqtt);
  ASSERT_TRUE(mqtt->fragmented(true, std::string(40 * 1024, 'x'), 2));
  EXPECT_FALSE(mqtt->next());
  EXPECT_TRUE(mqtt->closed());
  EXPECT_EQ(mqtt->close_reason().code, ws::close_code::too_big);

  const std::pair<const char*, std::string> control[] = {
      {"a Ping of 126 bytes", std::string("\x89\xfe\x00\x7e", 4) + key + std::string(126, 'p')},
      {"a Ping announcing 2^63 bytes", std::string("\x89\xff\x7f", 3) + std::string(7, '\xff') + key},
      {"a fragmented Ping", std::string("\x09\x81", 2) + key + "p"},
  };
  for (const auto& [name, frame] : control) {
    SCOPED_TRACE(name);
    auto client = Client::open(port(), "/ws/org-fragments/production/chat");
    ASSERT_TRUE(client);
    client->raw(frame);
    EXPECT_FALSE(client->next());
    EXPECT_TRUE(client->closed());
    EXPECT_EQ(client->close_reason().code, ws::close_code::protocol_error);
  }
}

TEST_F(Gateway, TheOrganizationsLimitAnswers429) {
  ::setenv("CORVANE__WS_MAX_CONN_PER_ORG", "2", 1);
  init_ws_settings();
  auto first = Client::open(port(), "/ws/org-limit/production/chat");
  auto second = Client::open(port(), "/ws/org-limit/production/chat");
  ASSERT_TRUE(first && second);
  await_connections("org-limit", 2);
  const auto refused = plain_request(port(), "/ws/org-limit/production/chat");
  EXPECT_EQ(refused.status, 429u);
  EXPECT_EQ(refused.body, "connection limit reached");
  // Another spelling is another organization.
  auto other = Client::open(port(), "/ws/ORG-limit/production/chat");
  EXPECT_TRUE(other);
  ::unsetenv("CORVANE__WS_MAX_CONN_PER_ORG");
  init_ws_settings();
  // The server ends its side of each connection before the test does.
  first.reset();
  second.reset();
  other.reset();
  await_connections("org-limit", 0);
  await_connections("ORG-limit", 0);
}

TEST_F(Gateway, TheAuthorizerDecidesSubscribesPresenceAndPublishes) {
  auto anonymous = Client::open(port(), "/ws/org-authz/production/guarded");
  ASSERT_TRUE(anonymous);
  anonymous->text(R"({"cx_subscribe":"ok"})");
  EXPECT_EQ(anonymous->next_json(), json(R"({"cx_error":"subscribe denied","channels":["ok"]})"));

  auto client = Client::open(port(), "/ws/org-authz/production/guarded?token=secret");
  ASSERT_TRUE(client);
  client->text(R"({"cx_subscribe":["ok","no"]})");
  EXPECT_EQ(client->next_json(), json(R"({"cx_subscribed":["ok"]})"));
  EXPECT_EQ(client->next_json(), json(R"({"cx_error":"subscribe denied","channels":["no"]})"));
  client->text(R"({"cx_presence_enter":{"channel":"no","id":"u"}})");
  EXPECT_EQ(client->next_json(), json(R"({"cx_error":"presence denied","channel":"no"})"));
  // Writing needs what reading needs.
  client->text(R"({"cx_publish":{"channels":["no","ok"],"data":5}})");
  EXPECT_EQ(client->next_json(), json(R"({"cx_error":"publish denied","channels":["no"]})"));
  EXPECT_EQ(client->next_json(), json(R"({"cx_published":["ok"],"delivered":1})"));
  EXPECT_EQ(client->next_json(), json(R"({"cx_channel":"ok","data":5})"));
  anonymous->text(R"({"cx_publish":{"channels":"ok","data":6}})");
  EXPECT_EQ(anonymous->next_json(), json(R"({"cx_error":"publish denied","channels":["ok"]})"));
}

// An authorizer that refuses one channel allows a wildcard, which it is asked about as written:
// the channels the wildcard reaches are asked about one by one as their messages arrive, so the
// refused channel's messages never reach the socket. Elsewhere "+" and "#" make no channel.
TEST_F(Gateway, WildcardsReachOnlyTheChannelsTheAuthorizerAllows) {
  const std::string org = "org-wildcards";
  auto client = Client::open(port(), "/ws/" + org + "/production/staff?token=t");
  ASSERT_TRUE(client);
  client->text(R"({"cx_subscribe":["admin"]})");
  EXPECT_EQ(client->next_json(), json(R"({"cx_error":"subscribe denied","channels":["admin"]})"));
  client->text(R"({"cx_subscribe":["#","+/deep"]})");
  EXPECT_EQ(client->next_json(), json(R"({"cx_subscribed":["#","+/deep"]})"));
  for (int round = 0; round < 2; ++round) {  // the second time from the decisions kept
    realtime::publish_realtime(org, {"admin"}, json(R"({"secret":1})"), false);
    realtime::publish_realtime(org, {"admin/deep"}, json(R"({"deep":1})"), false);
    realtime::publish_realtime(org, {"news"}, json(R"({"n":1})"), false);
    EXPECT_EQ(client->next_json(), json(R"({"cx_channel":"admin/deep","data":{"deep":1}})"));
    EXPECT_EQ(client->next_json(), json(R"({"cx_channel":"news","data":{"n":1}})"));
  }
  EXPECT_FALSE(client->next(300ms)) << "a message of the refused channel";

  // Publishing and presence take channel names only.
  client->text(R"({"cx_publish":{"channels":["#","a/+","news"],"data":2}})");
  EXPECT_EQ(client->next_json(),
            json(R"({"cx_error":"wildcard channel not allowed","channels":["#","a/+"]})"));
  EXPECT_EQ(client->next_json(), json(R"({"cx_published":["news"],"delivered":1})"));
  EXPECT_EQ(client->next_json(), json(R"({"cx_channel":"news","data":2})"));
  client->text(R"({"cx_presence_enter":{"channel":"#","id":"u"}})");
  EXPECT_EQ(client->next_json(),
            json(R"({"cx_error":"wildcard channel not allowed","channel":"#"})"));
  client->text(R"({"cx_presence_get":{"channel":"+"}})");
  EXPECT_EQ(client->next_json(),
            json(R"({"cx_error":"wildcard channel not allowed","channel":"+"})"));

  // Without an authorizer a wildcard reaches every channel, as before.
  auto open = Client::open(port(), "/ws/" + org + "/production/chat");
  ASSERT_TRUE(open);
  open->text(R"({"cx_subscribe":"#"})");
  EXPECT_EQ(open->next_json(), json(R"({"cx_subscribed":["#"]})"));
  realtime::publish_realtime(org, {"admin"}, json(R"({"secret":2})"), false);
  EXPECT_EQ(open->next_json(), json(R"({"cx_channel":"admin","data":{"secret":2}})"));
}

// An authorizer whose answers a loopback peer holds back until the test lets them go.
class HeldAuthorizer {
 public:
  HeldAuthorizer()
      : peer_([this](const ::corvane::testing::SeenRequest&, ::corvane::testing::Connection& c) {
          std::unique_lock lock(mutex_);
          released_.wait(lock, [this] { return !holding_; });
          lock.unlock();
          c.reply(200, "{}", {{"Content-Type", "application/json"}});
        }) {}
  ~HeldAuthorizer() { release(); }

  void hold() {
    std::lock_guard lock(mutex_);
    holding_ = true;
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      holding_ = false;
    }
    released_.notify_all();
  }
  std::string url() const { return peer_.url("/ask"); }

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  bool holding_ = false;
  ::corvane::testing::FakeServer peer_;
};

bool channel_registered(const std::string& org, std::string_view channel) {
  const auto snapshot = realtime::channel_snapshot();
  auto found = snapshot.find(org);
  return found != snapshot.end() &&
         std::find(found->second.begin(), found->second.end(), channel) != found->second.end();
}

// The connection's writer asks about a wildcard's channels as it takes their messages, which is
// later than the publish that handed them over: the publisher does not wait for the answer, what
// was queued behind a message waits with it (a session's reply too), and a message that came
// through a wildcard unsubscribed in the meantime is still asked about.
TEST_F(Gateway, AWildcardsMessagesWaitForTheirChannelsAnswerInTheirTurn) {
  HeldAuthorizer authorizer;
  load_config("gateway-held-authorizer.json", R"({"name":"held","interfaces":{
    "held-staff":{"ws":"on","subscribe_authorizer":"held-not-admin",
                  "actions":[{"name":"a","json_output":1}]},
    "held-not-admin":{"actions":[
      {"name":"wait","http":{"url":")" + authorizer.url() + R"("}},
      {"name":"check","depends_on":["wait"],"json_output":{"channel":"a|body::channel|"},
       "assert":{"tests":[{"value":"channel","is_not_equal_to":"admin"}],
                 "http_code_on_error":403}}]}}})");
  const std::string org = "org-held-authorizer";
  auto client = Client::open(port(), "/ws/" + org + "/production/held-staff?token=t");
  ASSERT_TRUE(client);
  client->text(R"({"cx_subscribe":"#"})");
  EXPECT_EQ(client->next_json(), json(R"({"cx_subscribed":["#"]})"));

  authorizer.hold();
  realtime::publish_realtime(org, {"first"}, json("1"), false);
  realtime::publish_realtime(org, {"admin"}, json("2"), false);
  realtime::publish_realtime(org, {"news"}, json("3"), false);
  client->text(R"({"cx_unsubscribe":"#"})");
  for (int i = 0; i < 3000 && channel_registered(org, "#"); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(channel_registered(org, "#")) << "the unsubscribe was not handled";
  EXPECT_FALSE(client->next(200ms)) << "a frame went out before the first channel's answer";

  authorizer.release();
  EXPECT_EQ(client->next_json(), json(R"({"cx_channel":"first","data":1})"));
  EXPECT_EQ(client->next_json(), json(R"({"cx_channel":"news","data":3})"));
  EXPECT_EQ(client->next_json(), json(R"({"cx_unsubscribed":["#"]})"));
  EXPECT_FALSE(client->next(300ms)) << "a message of the refused channel";
}

TEST_F(Gateway, TheExpirySweepClosesAnIdleConnectionInOrder) {
  const std::string org = "org-expiry";
  auto idle = Client::open(port(), "/ws/" + org + "/production/chat");
  auto watcher = Client::open(port(), "/ws/" + org + "/production/chat");
  ASSERT_TRUE(idle && watcher);
  watcher->text(R"({"cx_subscribe":"room"})");
  EXPECT_EQ(watcher->next_json(), json(R"({"cx_subscribed":["room"]})"));
  idle->text(R"({"cx_presence_enter":{"channel":"room","id":"sleepy"}})");
  EXPECT_EQ(idle->next_json(), json(R"({"cx_presence_entered":"room"})"));
  EXPECT_TRUE(watcher->next_json().at("data").as_object().contains("$presence"));
  await_connections(org, 2);
  // Both are idle by then; the sweep fires their close signals.
  realtime::ConnectionSettings settings;
  settings.idle_timeout_secs = 1;
  const auto expired = realtime::expire_connections(realtime::unix_now_secs() + 5, settings);
  EXPECT_EQ(std::count_if(expired.begin(), expired.end(),
                          [&](const auto& e) { return e.organization_uuid == org; }),
            2);
  EXPECT_FALSE(idle->next(5s));
  EXPECT_TRUE(idle->closed());
  await_connections(org, 0);
  EXPECT_TRUE(realtime::local_presence_members(org, "room").empty());
}

}  // namespace
}  // namespace corvane::websocket::testing
