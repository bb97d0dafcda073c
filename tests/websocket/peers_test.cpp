// The gateway of a real `corvane server` with real peers: python3-websockets clients (session
// protocol, interface frames, sizes, the connection limit), paho over /mqtt bridged to the MQTT
// proxy while mosquitto_pub publishes over TCP, and a headless Chromium page driven over the
// DevTools protocol. A missing peer skips its test unless CORVANE_TEST_SERVICES_REQUIRED.

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "program/process_support.hpp"
#include "support/pg_service.hpp"

namespace corvane::websocket::testing {
namespace {

using corvane::testing::PortHolder;
using corvane::testing::Process;
using corvane::testing::TempDir;
using namespace std::chrono_literals;

std::filesystem::path source_dir() {
  const char* root = std::getenv("CORVANE_SOURCE_DIR");
  return std::filesystem::path(root ? root : ".");
}

bool available(const std::string& check) {
  return std::system((check + " >/dev/null 2>&1").c_str()) == 0;
}

#define REQUIRE_PEER(check, what)                                                       \
  if (!available(check)) {                                                              \
    if (postgres::testing::services_required()) FAIL() << what << " is not installed"; \
    GTEST_SKIP() << what << " is not installed";                                         \
  }

// The scenario's exit status with what it printed.
std::pair<int, std::string> run_peer(const std::vector<std::string>& args) {
  std::string command = "/usr/bin/python3 " +
                        (source_dir() / "tests" / "websocket" / "peers" / "ws_peers.py").string();
  for (const auto& arg : args) command += " " + arg;
  command += " 2>&1";
  std::string out;
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {-1, "popen failed"};
  std::array<char, 4096> buffer{};
  while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) out.append(buffer.data(), n);
  const int status = ::pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

bool port_open(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

// `corvane server` on free loopback ports (the MQTT system's too), with the examples directory
// or another configuration directory.
class Server {
 public:
  Server(const TempDir& dir, std::vector<std::pair<std::string, std::string>> env,
         std::optional<std::filesystem::path> config_dir = std::nullopt) {
    PortHolder http, v4, v5, b4, b5;
    http_ = http.port();
    v4_ = v4.port();
    env.emplace_back("CX_MQTT_V4_PORT", std::to_string(v4.port()));
    env.emplace_back("CX_MQTT_V5_PORT", std::to_string(v5.port()));
    env.emplace_back("CX_MQTT_V4_BACKEND_PORT", std::to_string(b4.port()));
    env.emplace_back("CX_MQTT_V5_BACKEND_PORT", std::to_string(b5.port()));
    env.emplace_back("CORVANE_LOG_LVL", "ERROR");
    http.release();
    v4.release();
    v5.release();
    b4.release();
    b5.release();
    const auto configs = config_dir ? *config_dir : source_dir() / "examples";
    process_.emplace(std::vector<std::string>{"server", "--config-dir", configs.string(),
                                              "--address", "127.0.0.1", "--port",
                                              std::to_string(http_), "--metrics-address", "off"},
                     dir.path(), env);
    live_ = corvane::testing::wait_until_live(*process_, http_);
  }
  bool live() const { return live_; }
  std::string port() const { return std::to_string(http_); }
  int v4() const { return v4_; }
  std::string log() { return process_->out() + process_->err(); }

 private:
  int http_ = 0;
  int v4_ = 0;
  bool live_ = false;
  std::optional<Process> process_;
};

constexpr const char* kWebsockets = "/usr/bin/python3 -c 'import websockets'";

TEST(Peers, ExamplesServeTheSessionProtocolAndInterfaceFrames) {
  REQUIRE_PEER(kWebsockets, "python3-websockets");
  TempDir dir;
  Server server(dir, {});
  ASSERT_TRUE(server.live()) << server.log();
  auto [status, out] = run_peer({"session", server.port()});
  EXPECT_EQ(status, 0) << out << server.log();
}

TEST(Peers, FrameSizesAndTheConnectionLimit) {
  REQUIRE_PEER(kWebsockets, "python3-websockets");
  TempDir dir;
  Server server(dir, {{"CORVANE__WS_MAX_FRAME_BYTES", "1000"}, {"CORVANE__WS_MAX_CONN_PER_ORG", "3"}});
  ASSERT_TRUE(server.live()) << server.log();
  auto [sizes, sizes_out] = run_peer({"sizes", server.port(), "1000"});
  EXPECT_EQ(sizes, 0) << sizes_out;
  auto [limit, limit_out] = run_peer({"refusals", server.port(), "3"});
  EXPECT_EQ(limit, 0) << limit_out;
}

TEST(Peers, PahoOverMqttWebSocketReceivesAPublishOverTcp) {
  REQUIRE_PEER(kWebsockets, "python3-websockets");
  REQUIRE_PEER("/usr/bin/python3 -c 'import paho.mqtt.client'", "python3-paho-mqtt");
  REQUIRE_PEER("command -v mosquitto_pub", "mosquitto_pub");
  TempDir dir;
  Server server(dir, {{"CX_MQTT_ALLOW_ANONYMOUS", "1"}, {"CX_MQTT_MAX_CONNECTIONS_PER_ORG", "10"}});
  ASSERT_TRUE(server.live()) << server.log();
  // The MQTT proxy listens a moment after the HTTP server.
  for (int i = 0; i < 200 && !port_open(server.v4()); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(port_open(server.v4())) << server.log();
  auto [bridge, bridge_out] = run_peer({"mqtt-bridge", server.port(), std::to_string(server.v4())});
  EXPECT_EQ(bridge, 0) << bridge_out << server.log();
  auto [closes, closes_out] = run_peer({"mqtt-closes", server.port()});
  EXPECT_EQ(closes, 0) << closes_out;
}

TEST(Peers, AChromiumPageSubscribesAndShowsAMessage) {
  REQUIRE_PEER(kWebsockets, "python3-websockets");
  REQUIRE_PEER("command -v chromium", "chromium");
  TempDir dir;
  Server server(dir, {});
  ASSERT_TRUE(server.live()) << server.log();
  PortHolder debug;
  const std::string debug_port = std::to_string(debug.port());
  debug.release();
  auto [status, out] = run_peer({"browser", server.port(), debug_port});
  EXPECT_EQ(status, 0) << out << server.log();
}

}  // namespace
}  // namespace corvane::websocket::testing
