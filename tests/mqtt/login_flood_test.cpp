// A real `corvane server` with a password file of one user, its bcrypt hash at cost 12 (a check
// of a few hundred milliseconds): one client address floods wrong-password CONNECTs from many
// threads while another address logs in with the right password. The login checks are shared
// out per address, so the flood waits behind itself: the right login is checked and succeeds,
// every time, on the broker's own listener and through the proxy (where the broker sees the
// proxy's loopback link and must be told the client's own address). A login that waited behind
// the flood would be answered unchecked (refused, server busy) once its wait bound passed, so a
// success CONNACK is the proof; how long it took is printed, not asserted, as the machine's load
// moves it. Of the flood no wrong password is ever admitted; a login the loaded machine left
// unanswered (closed at the broker's CONNECT deadline) is counted apart and allowed.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mqtt/login_flood.hpp"
#include "mqtt/server_support.hpp"
#include "mqtt/support.hpp"
#include "program/process_support.hpp"

namespace corvane::mqtt {
namespace {

using namespace std::chrono_literals;
using corvane::testing::TempDir;
using testing::MqttServer;
using testing::RawSocket;
using namespace testing::login_flood;
using testing::kFloodThreads;
using testing::kUser;
using testing::right_login_delay;
using testing::WrongPasswordFlood;

TEST(MqttLoginFlood, WrongPasswordsFromOneAddressDelayNoOtherAddressesLogin) {
  TempDir dir;
  const auto file = testing::write_login_file(dir.path(), 12);
  ASSERT_TRUE(file) << file.error();
  testing::allow_own_descriptors(4096);
  MqttServer server(dir, {.env = {{"CX_MQTT_PASSWORD_FILE", file->string()},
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
      if (delay) delays.push_back(*delay);
      std::this_thread::sleep_for(200ms);
    }
    flood.stop();
    const auto worst = delays.empty() ? 0ms : *std::max_element(delays.begin(), delays.end());
    std::cout << road.name << ": " << flood.sent() << " wrong-password CONNECTs ("
              << flood.refused() << " refused, " << flood.unanswered() << " unanswered, "
              << flood.admitted() << " admitted); the right login's CONNACK at most "
              << worst.count() << " ms\n";
    // The flood was one: many more logins than the checks take at once (its threads alone are
    // more than one address's share and queue), and none of them got in.
    EXPECT_GT(flood.sent(), 2 * kFloodThreads);
    EXPECT_EQ(flood.admitted(), 0);
    EXPECT_GT(flood.refused(), 0);
    EXPECT_EQ(flood.admitted() + flood.refused() + flood.unanswered(), flood.sent());
  }
}

}  // namespace
}  // namespace corvane::mqtt
