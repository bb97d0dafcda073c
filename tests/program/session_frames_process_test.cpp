// Session frames against the running `corvane server`: a frame led by a session message's key but
// missing what that message needs is answered `cx_error` and runs nothing; and the frames a
// client writes in the same write as its upgrade request are read, on every WebSocket route (a
// realtime route and /mqtt).

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "process_support.hpp"
#include "raw_client.hpp"

namespace corvane::testing {
namespace {

// A server of the realtime route `live` (which echoes a frame's body) and /mqtt, anonymous
// MQTT clients allowed.
struct LiveServer {
  TempDir dir;
  int port = free_server_port();
  int mqtt_port = 0;
  std::unique_ptr<Process> process;

  LiveServer() {
    const auto configs = dir.path() / "configs";
    std::filesystem::create_directory(configs);
    std::ofstream(configs / "live.yaml") << kLive;
    std::vector<std::pair<std::string, std::string>> env{{"CX_MQTT_ALLOW_ANONYMOUS", "1"}};
    mqtt_port = use_free_mqtt_ports(env);
    process = std::make_unique<Process>(
        std::vector<std::string>{"server", "--config-dir", configs.string(), "--address",
                                 "127.0.0.1", "--port", std::to_string(port),
                                 "--metrics-address", "off"},
        dir.path(), env);
  }
};

// The server's text frame (unmasked) holding `text`, short as every answer here is.
std::string server_text(const std::string& text) {
  return std::string{'\x81', static_cast<char>(text.size())} + text;
}

TEST(SessionFrames, AMalformedSessionMessageIsAnsweredAndRunsNothing) {
  LiveServer server;
  ASSERT_TRUE(wait_until_live(*server.process, server.port)) << server.process->err();
  Client client(server.port);
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.send_text(kLiveUpgrade));
  ASSERT_TRUE(upgraded(client)) << client.received().substr(0, 200);
  struct Case {
    const char* frame;
    const char* error;
  };
  const Case cases[] = {
      {R"({"cx_publish":{"data":{"text":"hi"}}})", "cx_publish needs channels"},
      {R"({"cx_publish":{"channels":[],"data":1}})", "cx_publish needs channels"},
      {R"({"cx_publish":"news"})", "cx_publish needs channels"},
      {R"({"cx_subscribe":7})", "cx_subscribe needs a channel or a list of channels"},
      {R"({"cx_unsubscribe":{"channel":"news"}})",
       "cx_unsubscribe needs a channel or a list of channels"},
      {R"({"cx_presence_enter":{"channel":"news"}})",
       "cx_presence_enter needs a channel and an id"},
      {R"({"cx_presence_enter":{"channel":"news","id":5}})",
       "cx_presence_enter needs a channel and an id"},
      {R"({"cx_presence_leave":{"channel":null}})", "cx_presence_leave needs a channel"},
      {R"({"cx_presence_get":"news"})", "cx_presence_get needs a channel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame);
    const std::string answer = server_text(std::string(R"({"cx_error":")") + c.error + "\"}");
    const std::size_t before = count_of(client.received(), answer);
    ASSERT_TRUE(client.send_text(client_frame(0x81, c.frame)));
    EXPECT_TRUE(wait_for(client, answer, before + 1)) << client.received();
  }
  // A frame that is no session message still runs the interface, and none of the others did:
  // its answer is the only one that echoes a frame.
  ASSERT_TRUE(client.send_text(client_frame(0x81, R"({"hello":1})")));
  EXPECT_TRUE(wait_for(client, R"("hello":1)")) << client.received();
  for (const char* key : {R"("cx_publish":)", R"("cx_subscribe":)", R"("cx_unsubscribe":)",
                          R"("cx_presence_enter":)", R"("cx_presence_leave":)",
                          R"("cx_presence_get":)"}) {
    EXPECT_EQ(client.received().find(key), std::string::npos) << key << client.received();
  }
}

// The bytes after the upgrade request in its write are the connection's first frames: a session
// message and a frame that runs the interface on a realtime route, an MQTT CONNECT on /mqtt.
TEST(SessionFrames, AFrameWrittenWithTheUpgradeRequestIsAnswered) {
  LiveServer server;
  ASSERT_TRUE(wait_until_live(*server.process, server.port)) << server.process->err();
  // /mqtt hands its connections to the MQTT listener.
  ASSERT_TRUE(wait_listening(server.mqtt_port));
  const std::string connect("\x10\x0c\x00\x04MQTT\x04\x02\x00\x3c\x00\x00", 14);
  struct Case {
    const char* route;
    std::string written;                // the upgrade request and the frames after it
    std::vector<std::string> answers;   // each must come
  };
  const Case cases[] = {
      {"a realtime route",
       std::string(kLiveUpgrade) + client_frame(0x81, R"({"cx_subscribe":"news"})") +
           client_frame(0x81, R"({"hello":1})"),
       {server_text(R"({"cx_subscribed":["news"]})"), R"("hello":1)"}},
      {"/mqtt", std::string(kMqttUpgrade) + client_frame(0x82, connect),
       {std::string("\x82\x04\x20\x02\x00\x00", 6)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route);
    Client client(server.port);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send_text(c.written));
    ASSERT_TRUE(upgraded(client)) << client.received().substr(0, 200);
    for (const auto& answer : c.answers) {
      EXPECT_TRUE(wait_for(client, answer)) << client.received();
    }
  }
}

}  // namespace
}  // namespace corvane::testing
