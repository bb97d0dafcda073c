// A real `corvane server` with a password file of one user, its bcrypt hash at cost 12 (a check
// of a few hundred milliseconds): one client address floods wrong-password CONNECTs from many
// threads while another address logs in with the right password. The login checks are shared out per address, so the flood waits behind
// itself: the right login's CONNACK comes within a second of its CONNECT, every time, on the
// broker's own listener and through the proxy (where the broker sees the proxy's loopback link
// and must be told the client's own address).

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mqtt/server_support.hpp"
#include "mqtt/support.hpp"
#include "program/process_support.hpp"
#include "transform_formats/secrets.hpp"

namespace corvane::mqtt {
namespace {

using namespace std::chrono_literals;
using corvane::testing::TempDir;
using testing::MqttServer;
using testing::RawSocket;
using testing::mqtt_login_connect;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kSuccessConnack{"\x20\x02\x00\x00", 4};
constexpr std::string_view kUser = "5b3c1f0e-7d2a-4c8b-9e61-0a4f2d8c3b17";
constexpr std::string_view kPassword = "right-password";
constexpr const char* kFloodAddress = "127.0.0.2";
constexpr const char* kHonestAddress = "127.0.0.1";
// More flooding connections than one address may have checked and queued together (the share
// plus its queue of 32), so that the flood also meets the refusal past its bound. Each thread
// sends its next CONNECT once the last is answered, at most one every 150 ms: up to 640 a
// second, what the probe that found the fault sent (2,000-3,000 in 6 s), and several times what
// the node's processors can check at bcrypt's cost. Unpaced, the refusals past the bound come
// back so fast that the flood turns into one of connections (tens of thousands a second), whose
// accepting and logging then load the processors whatever the login checks do.
constexpr int kFloodThreads = 96;
constexpr auto kFloodPace = 150ms;

// Wrong-password logins from one address, as fast as the server answers them, until stopped.
class WrongPasswordFlood {
 public:
  explicit WrongPasswordFlood(int port) {
    for (int t = 0; t < kFloodThreads; ++t) {
      threads_.emplace_back([this, port, t] {
        auto next = Clock::now();
        for (int i = 0; running_; ++i) {
          std::this_thread::sleep_until(next);
          next = Clock::now() + kFloodPace;
          RawSocket s(port, "127.0.0.1", kFloodAddress);
          const auto id = "flood-" + std::to_string(t) + "-" + std::to_string(i);
          if (!s.send(mqtt_login_connect(id, kUser, "wrong"))) continue;
          ++sent_;
          if (auto answer = s.read_packet(10s); answer && answer->size() >= 4 &&
                                                 (*answer)[0] == '\x20' && (*answer)[3] != 0) {
            ++refused_;
          }
        }
      });
    }
  }
  ~WrongPasswordFlood() { stop(); }
  void stop() {
    running_ = false;
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  int sent() const { return sent_; }
  int refused() const { return refused_; }

 private:
  std::atomic<bool> running_ = true;
  std::atomic<int> sent_ = 0;
  std::atomic<int> refused_ = 0;
  std::vector<std::thread> threads_;
};

// From CONNECT to a success CONNACK; nothing when another answer or none came within 5 s.
std::optional<std::chrono::milliseconds> right_login_delay(int port, const std::string& id) {
  RawSocket client(port, "127.0.0.1", kHonestAddress);
  if (!client.connected()) return std::nullopt;
  const auto start = Clock::now();
  if (!client.send(mqtt_login_connect(id, kUser, kPassword))) return std::nullopt;
  auto ack = client.read_packet(5s);
  if (ack != kSuccessConnack) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

TEST(MqttLoginFlood, WrongPasswordsFromOneAddressDelayNoOtherAddressesLogin) {
  const auto hash = transform_formats::bcrypt_hash(kPassword, 12);
  ASSERT_TRUE(hash) << hash.error();
  TempDir dir;
  const auto file = dir.path() / "passwords";
  std::ofstream(file) << kUser << ':' << *hash << '\n';
  testing::allow_own_descriptors(4096);
  MqttServer server(dir, {.env = {{"CX_MQTT_PASSWORD_FILE", file.string()},
                                  {"CX_MQTT_MAX_CONNECTIONS_PER_ORG", "1000"}}});
  ASSERT_TRUE(right_login_delay(server.v4(), "before").has_value()) << server.log();
  struct Road {
    const char* name;
    int port;
  };
  const Road roads[] = {{"broker's listener", server.backend_v4()}, {"proxy", server.v4()}};
  for (const auto& road : roads) {
    SCOPED_TRACE(road.name);
    WrongPasswordFlood flood(road.port);
    std::this_thread::sleep_for(1s);  // the checks are all taken by the flood by now
    std::vector<std::chrono::milliseconds> delays;
    for (int i = 0; i < 10; ++i) {
      auto delay = right_login_delay(road.port, std::string("honest-") + std::to_string(i));
      EXPECT_TRUE(delay.has_value()) << "try " << i << ": the right login got no success CONNACK";
      // The bound this test exists to prove: well above a check's own time (tens of ms), well
      // below what waiting behind the flood's queue takes (seconds).
      if (delay) EXPECT_LT(*delay, 1s) << "try " << i;
      if (delay) delays.push_back(*delay);
      std::this_thread::sleep_for(200ms);
    }
    flood.stop();
    const auto worst = delays.empty() ? 0ms : *std::max_element(delays.begin(), delays.end());
    std::cout << road.name << ": " << flood.sent() << " wrong-password CONNECTs ("
              << flood.refused() << " refused); the right login's CONNACK at most "
              << worst.count() << " ms\n";
    // The flood was one: many more logins than the checks take at once, every one refused.
    EXPECT_GT(flood.sent(), 1000);
    EXPECT_EQ(flood.refused(), flood.sent());
  }
}

}  // namespace
}  // namespace corvane::mqtt
