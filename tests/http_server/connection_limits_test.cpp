// The connection limits as the settings and the descriptor limit give them.

#include <sys/resource.h>

#include <cstdlib>

#include <gtest/gtest.h>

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
      // By default a quarter of the descriptors (at least 64) stay for the rest of the process.
      {1024, 0, 768},
      {200, 0, 136},
      {8000, 0, 6000},
      // A wanted cap is taken as it is, up to the limit less 64.
      {1024, 100, 100},
      {1024, 5000, 960},
      // Never below one connection.
      {40, 0, 1},
      {40, 10, 1},
  };
  for (const auto& c : cases) {
    DescriptorLimit limit(c.soft);
    EXPECT_EQ(connection_cap(c.wanted), c.cap) << c.soft << " " << c.wanted;
  }
}

TEST(ConnectionLimits, SettingsOverDefaults) {
  const char* names[] = {"CORVANE__HTTP_HEADER_TIMEOUT_MS", "CORVANE__HTTP_BODY_TIMEOUT_MS",
                         "CORVANE__HTTP_IDLE_TIMEOUT_MS", "CORVANE__HTTP_MAX_CONNECTIONS",
                         "CORVANE__MAX_BODY_SIZE_BYTES"};
  for (const char* name : names) ::unsetenv(name);
  DescriptorLimit limit(1024);

  auto defaults = connection_limits_from_environment();
  EXPECT_EQ(defaults.max_body, 16u * 1024 * 1024);
  EXPECT_EQ(defaults.max_header, 64u * 1024);
  EXPECT_EQ(defaults.header_timeout, std::chrono::seconds(30));
  EXPECT_EQ(defaults.body_timeout, std::chrono::seconds(60));
  EXPECT_EQ(defaults.idle_timeout, std::chrono::seconds(75));
  EXPECT_EQ(defaults.max_connections, 768u);

  ::setenv("CORVANE__HTTP_HEADER_TIMEOUT_MS", "250", 1);
  ::setenv("CORVANE__HTTP_BODY_TIMEOUT_MS", "+1500", 1);
  ::setenv("CORVANE__HTTP_IDLE_TIMEOUT_MS", "2000", 1);
  ::setenv("CORVANE__HTTP_MAX_CONNECTIONS", "300", 1);
  ::setenv("CORVANE__MAX_BODY_SIZE_BYTES", "1024", 1);
  auto set = connection_limits_from_environment();
  EXPECT_EQ(set.header_timeout, std::chrono::milliseconds(250));
  EXPECT_EQ(set.body_timeout, std::chrono::milliseconds(1500));
  EXPECT_EQ(set.idle_timeout, std::chrono::milliseconds(2000));
  EXPECT_EQ(set.max_connections, 300u);
  EXPECT_EQ(set.max_body, 1024u);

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

}  // namespace
}  // namespace corvane::http_server
