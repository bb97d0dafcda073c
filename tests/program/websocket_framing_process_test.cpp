// What a WebSocket client's frame headers announce, against the running `corvane server`, on each
// of its WebSocket routes (a realtime route and /mqtt): a 64-bit length with its top bit set
// (RFC 6455 section 5.2: it must be 0) is a protocol error, closed with 1002 at its header,
// whether it opens a message or continues one; a message that a header takes past the route's
// bound (16 MiB on a realtime route, 64 KiB on /mqtt) is closed with 1009 at that header, before
// its payload comes. The server's Close frame comes at once, with no payload sent after the header.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "process_support.hpp"
#include "raw_client.hpp"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;

// A first frame that does not end its message, with `payload`.
std::string opening(unsigned char opcode, const std::string& payload) {
  return frame_head(opcode, payload.size()) + payload;
}

// The server's Close frames (unmasked): 1002 protocol error, 1009 message too big.
const std::string kProtocolError("\x88\x02\x03\xea", 4);
const std::string kTooBig("\x88\x02\x03\xf1", 4);

constexpr unsigned char kFin = 0x80;
constexpr unsigned char kContinuation = 0x00;
constexpr std::uint64_t kTopBit = 1ull << 63;

struct Route {
  const char* name;
  std::string_view upgrade;
  unsigned char opcode;  // what its clients send: text or binary
  std::uint64_t bound;
};

const Route kRoutes[] = {
    {"a realtime route", kLiveUpgrade, 0x01, 16u << 20},
    {"/mqtt", kMqttUpgrade, 0x02, 64u << 10},
};

TEST(WebSocketFraming, TopBitLengthsAre1002AndMessagesPastTheBound1009AtTheirHeader) {
  TempDir dir;
  const auto configs = dir.path() / "configs";
  std::filesystem::create_directory(configs);
  std::ofstream(configs / "live.yaml") << kLive;
  const int port = free_server_port();
  std::vector<std::pair<std::string, std::string>> env;
  use_free_mqtt_ports(env);
  Process server({"server", "--config-dir", configs.string(), "--address", "127.0.0.1", "--port",
                  std::to_string(port), "--metrics-address", "off"},
                 dir.path(), env);
  ASSERT_TRUE(wait_until_live(server, port)) << server.err();

  for (const auto& route : kRoutes) {
    const unsigned char whole = kFin | route.opcode;
    struct Case {
      const char* name;
      std::string sent;
      const std::string& close;
    };
    const Case cases[] = {
        {"a first frame announcing 2^63 bytes", frame_head(whole, kTopBit), kProtocolError},
        {"a continuation announcing 2^63 bytes",
         opening(route.opcode, "\x10") + frame_head(kFin | kContinuation, kTopBit), kProtocolError},
        {"the largest 64-bit length", frame_head(whole, UINT64_MAX), kProtocolError},
        {"a first frame one byte past the bound", frame_head(whole, route.bound + 1), kTooBig},
        {"a continuation one byte past the bound",
         opening(route.opcode, std::string(route.bound, '\x10')) +
             frame_head(kFin | kContinuation, 1),
         kTooBig},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(route.name) + ": " + c.name);
      Client client(port);
      ASSERT_TRUE(client.connected());
      ASSERT_TRUE(client.send_text(route.upgrade));
      ASSERT_TRUE(upgraded(client)) << client.received().substr(0, 200);
      const auto head_end = client.received().find("\r\n\r\n") + 4;
      const auto started = std::chrono::steady_clock::now();
      ASSERT_TRUE(client.send_text(c.sent));
      EXPECT_TRUE(wait_for(client, c.close));
      EXPECT_TRUE(client.wait_closed(30s));
      std::cout << route.name << ", " << c.name << ": closed in "
                << std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now() - started)
                       .count()
                << " ms\n";
      EXPECT_EQ(client.received().substr(head_end), c.close);
    }
  }
}

}  // namespace
}  // namespace corvane::testing
