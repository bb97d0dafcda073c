// The connection limits as the settings and the descriptor limit give them.

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "http_server/connection_deadlines.hpp"
#include "http_server/connection_limits.hpp"

namespace corvane::http_server {
namespace {

// Lowers the soft descriptor limit for one test and puts it back after.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = soft;
    ::setrlimit(RLIMIT_NOFILE, &lowered);
  }
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

TEST(ConnectionCap, StaysBelowTheDescriptorLimit) {
  struct Case {
    rlim_t soft;
    std::size_t wanted, cap;
  };
  const Case cases[] = {
      // By default the HTTP server's part of the budget (of the limit alone, no budget being
      // measured in this process): a quarter of the descriptors (at least 16 beside the broker's
      // own and the spares) stay for the rest of the process, a third of the others for the MQTT
      // listeners.
      {1024, 0, 512},
      {200, 0, 100},
      {8000, 0, 4000},
      // A wanted cap is taken as it is, up to the limit less 64.
      {1024, 100, 100},
      {1024, 5000, 960},
      // A wanted cap leaves 64 to the rest, never less than one connection; by default even a
      // small limit keeps the listeners a part.
      {40, 0, 14},
      {40, 10, 1},
      {20, 0, 1},
  };
  for (const auto& c : cases) {
    DescriptorLimit limit(c.soft);
    EXPECT_EQ(connection_cap(c.wanted), c.cap) << c.soft << " " << c.wanted;
  }
}

TEST(ConnectionLimits, SettingsOverDefaults) {
  const char* names[] = {"CORVANE__HTTP_HEADER_TIMEOUT_MS", "CORVANE__HTTP_BODY_TIMEOUT_MS",
                         "CORVANE__HTTP_IDLE_TIMEOUT_MS", "CORVANE__HTTP_MAX_CONNECTIONS",
                         "CORVANE__MAX_BODY_SIZE_BYTES", "CORVANE__HTTP_BODY_BYTES_IN_FLIGHT"};
  for (const char* name : names) ::unsetenv(name);
  DescriptorLimit limit(1024);

  auto defaults = connection_limits_from_environment();
  EXPECT_EQ(defaults.max_body, 16u * 1024 * 1024);
  EXPECT_EQ(defaults.max_header, 64u * 1024);
  EXPECT_EQ(defaults.header_timeout, std::chrono::seconds(30));
  EXPECT_EQ(defaults.body_timeout, std::chrono::seconds(60));
  EXPECT_EQ(defaults.idle_timeout, std::chrono::seconds(75));
  EXPECT_EQ(defaults.max_connections, 512u);
  EXPECT_EQ(defaults.max_body_bytes_in_flight, 256u * 1024 * 1024);
  // Without a setting of its own, the node's bound always leaves room for one body at the limit.
  ::setenv("CORVANE__MAX_BODY_SIZE_BYTES", "1073741824", 1);
  EXPECT_EQ(connection_limits_from_environment().max_body_bytes_in_flight, 1073741824u);

  ::setenv("CORVANE__HTTP_HEADER_TIMEOUT_MS", "250", 1);
  ::setenv("CORVANE__HTTP_BODY_TIMEOUT_MS", "+1500", 1);
  ::setenv("CORVANE__HTTP_IDLE_TIMEOUT_MS", "2000", 1);
  ::setenv("CORVANE__HTTP_MAX_CONNECTIONS", "300", 1);
  ::setenv("CORVANE__MAX_BODY_SIZE_BYTES", "1024", 1);
  ::setenv("CORVANE__HTTP_BODY_BYTES_IN_FLIGHT", "4096", 1);
  auto set = connection_limits_from_environment();
  EXPECT_EQ(set.header_timeout, std::chrono::milliseconds(250));
  EXPECT_EQ(set.body_timeout, std::chrono::milliseconds(1500));
  EXPECT_EQ(set.idle_timeout, std::chrono::milliseconds(2000));
  EXPECT_EQ(set.max_connections, 300u);
  EXPECT_EQ(set.max_body, 1024u);
  EXPECT_EQ(set.max_body_bytes_in_flight, 4096u);

  // Zero, signs, blanks and words keep the defaults; a cap past the descriptors is lowered.
  ::setenv("CORVANE__HTTP_HEADER_TIMEOUT_MS", "0", 1);
  ::setenv("CORVANE__HTTP_BODY_TIMEOUT_MS", "-5", 1);
  ::setenv("CORVANE__HTTP_IDLE_TIMEOUT_MS", "10s", 1);
  ::setenv("CORVANE__HTTP_MAX_CONNECTIONS", "100000", 1);
  auto refused = connection_limits_from_environment();
  EXPECT_EQ(refused.header_timeout, defaults.header_timeout);
  EXPECT_EQ(refused.body_timeout, defaults.body_timeout);
  EXPECT_EQ(refused.idle_timeout, defaults.idle_timeout);
  EXPECT_EQ(refused.max_connections, 960u);
  for (const char* name : names) ::unsetenv(name);
}

// The sweep shuts down exactly the watched sockets whose deadline has passed, each once, and never
// a socket that is no longer watched.
TEST(ConnectionDeadlines, SweepShutsDownWhatIsPastItsDeadline) {
  using namespace std::chrono_literals;
  int due[2], later[2], released[2];
  for (int* pair : {due, later, released}) ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  ConnectionDeadlines deadlines;
  EXPECT_TRUE(deadlines.empty());
  {
    ConnectionDeadlines::Watch watch_due(deadlines, due[0]);
    ConnectionDeadlines::Watch watch_later(deadlines, later[0]);
    ConnectionDeadlines::Watch watch_released(deadlines, released[0]);
    watch_due.expires_after(10ms);
    watch_later.expires_after(1h);
    watch_released.expires_after(10ms);
    watch_released.release();
    EXPECT_EQ(deadlines.sweep(ConnectionDeadlines::Clock::now()), 0u);

    const auto soon = ConnectionDeadlines::Clock::now() + 20ms;
    EXPECT_EQ(deadlines.sweep(soon), 1u);
    EXPECT_EQ(deadlines.sweep(soon), 0u);
    char byte;
    EXPECT_EQ(::recv(due[1], &byte, 1, MSG_DONTWAIT), 0);  // end of stream: shut down
    EXPECT_EQ(::recv(later[1], &byte, 1, MSG_DONTWAIT), -1);
    EXPECT_EQ(::recv(released[1], &byte, 1, MSG_DONTWAIT), -1);

    watch_later.expires_never();
    EXPECT_EQ(deadlines.sweep(soon + 2h), 0u);
    EXPECT_FALSE(deadlines.empty());
  }
  EXPECT_TRUE(deadlines.empty());
  for (int* pair : {due, later, released}) {
    ::close(pair[0]);
    ::close(pair[1]);
  }
}

// At the cap the connection that has waited longest gives way first, whichever thread serves it; a
// connection reading a request, answering one, or with bytes not yet read from its socket is
// passed over and keeps its place, and one that gave way knows it when its bytes come after all.
TEST(WaitingConnections, TheLongestWaitingGivesWayFirstAndRequestsUnderWayStay) {
  using namespace std::chrono_literals;
  using Watch = ConnectionDeadlines::Watch;
  enum { kOldest, kLater, kReading, kAnswering, kArrived, kKeptAlive, kCount };
  int pairs[kCount][2];
  for (auto& pair : pairs) ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  ConnectionDeadlines deadlines;
  GivingWayOrder waiting;
  const auto give_way = [&waiting] {
    return waiting.give_way(GivingWayOrder::Clock::now(), GivingWay{});
  };
  // Apart by more than the coarse clock's resolution, so that each began to wait later.
  const auto next = [] { std::this_thread::sleep_for(20ms); };
  std::unique_ptr<Watch> watches[kCount];
  std::thread([&] {
    watches[kOldest] = std::make_unique<Watch>(deadlines, pairs[kOldest][0], waiting);
  }).join();
  for (int i = kLater; i < kCount; ++i) {
    next();
    watches[i] = std::make_unique<Watch>(deadlines, pairs[i][0], waiting);
  }
  ASSERT_TRUE(watches[kReading]->reading());
  ASSERT_TRUE(watches[kAnswering]->reading());
  ASSERT_TRUE(watches[kAnswering]->claim_busy());
  ASSERT_EQ(::send(pairs[kArrived][1], "G", 1, 0), 1);
  ASSERT_TRUE(watches[kKeptAlive]->reading());
  ASSERT_TRUE(watches[kKeptAlive]->claim_busy());
  next();
  watches[kKeptAlive]->idle();

  const auto shut_down = [&](int i) {
    char byte;
    return ::recv(pairs[i][1], &byte, 1, MSG_DONTWAIT) == 0;
  };
  bool gone[kCount] = {};
  for (int expected : {kOldest, kLater, kKeptAlive}) {
    SCOPED_TRACE(expected);
    ASSERT_TRUE(give_way());
    gone[expected] = true;
    for (int i = 0; i < kCount; ++i) EXPECT_EQ(shut_down(i), gone[i]) << i;
  }
  EXPECT_FALSE(give_way());
  EXPECT_FALSE(watches[kOldest]->reading());
  EXPECT_TRUE(watches[kArrived]->reading());
  EXPECT_TRUE(watches[kArrived]->claim_busy());

  // Released connections are no longer there to give way.
  watches[kArrived]->idle();
  watches[kArrived]->release();
  EXPECT_FALSE(give_way());
  for (auto& watch : watches) watch.reset();
  for (auto& pair : pairs) {
    ::close(pair[0]);
    ::close(pair[1]);
  }
}

}  // namespace
}  // namespace corvane::http_server
