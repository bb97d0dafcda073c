// A running `corvane server` counts network rate limits in its message cache: past the budget the
// answer is 429 with Retry-After.

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <string>

#include "process_support.hpp"

namespace corvane::testing {
namespace {

// Writes a one-route configuration, starts the server on it as a child process and sends three
// identical GETs in turn, so the third is the first beyond a budget of two.
TEST(ServerRateLimit, BudgetExhaustedAnswers429WithRetryAfter) {
  TempDir dir;
  auto configs = dir.path() / "configs";
  std::filesystem::create_directory(configs);
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the server starts.
  std::ofstream(configs / "limited.yaml")
      << "name: limited\ninterfaces:\n  greet:\n    method: GET\n    route: /greet\n"
         "    network:\n      rate_limit: {requests: 2, window: 60s}\n"
         "    actions:\n      - {name: Hello, hide_metrics: true, json_output: 1}\n";
  const int port = free_server_port();
  Process server({"server", "--config-dir", configs.string(), "--address", "127.0.0.1", "--port",
                  std::to_string(port), "--metrics-address", "off"},
                 dir.path());
  ASSERT_TRUE(wait_until_live(server, port)) << server.err();
  // Requests 1 and 2 use up `requests: 2`; the third must follow within the 60s window to be
  // refused.
  EXPECT_EQ(http_request(port, "GET", "/greet").status, 200);
  EXPECT_EQ(http_request(port, "GET", "/greet").status, 200);
  auto refused = http_request(port, "GET", "/greet");
  EXPECT_EQ(refused.status, 429) << refused.head << refused.body;
  std::string head = refused.head;
  // Header names are case-insensitive, so the search runs on a lowercased copy; `tolower` is
  // undefined for negative `char` values, hence the unsigned cast.
  for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The leading line break makes the match start at a header's name, not inside another line.
  EXPECT_NE(head.find("\r\nretry-after: "), std::string::npos) << refused.head;
}

}  // namespace
}  // namespace corvane::testing
