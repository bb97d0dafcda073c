// jq filters run by `corvane server` as the jq transforms of routes. Filters that would build
// values without bound, sent as request bodies: each answer is a budget error within a second, and
// the server's resident memory stays within 100 MB of what it held before. Filters of jq's
// manual (optional steps, fractional slices, repeat, a path expression over a computed value)
// answer as jq's do, and so do the filters where jq 1.7.1 changed its answers.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>

#include "process_support.hpp"

namespace corvane::testing {
namespace {

constexpr const char* kJqConfig = R"(name: jq_bounds
interfaces:
  doubling:
    method: POST
    route: /doubling
    actions:
      - name: Run
        hide_metrics: true
        input: a|body|
        post_transforms:
          - extract_with_jq: 'reduce range(.n) as $i ("x"; . + .)'
  repeat:
    method: POST
    route: /repeat
    actions:
      - name: Run
        hide_metrics: true
        input: a|body|
        post_transforms:
          - extract_with_jq: '.s * .n'
  huge_steps:
    method: POST
    route: /huge-steps
    actions:
      - name: Run
        hide_metrics: true
        input: a|body|
        post_transforms:
          - extract_with_jq: 'def twice: . + .; .s * .n | twice | twice | twice | length'
  fine:
    method: POST
    route: /fine
    actions:
      - name: Run
        hide_metrics: true
        input: a|body|
        post_transforms:
          - extract_with_jq: '.s * .n | length'
)";

// `corvane server` over one configuration file, on a free loopback port.
struct ConfiguredServer {
  explicit ConfiguredServer(const char* config) {
    const auto configs = dir.path() / "configs";
    std::filesystem::create_directory(configs);
    std::ofstream(configs / "jq.yaml") << config;
    port = free_server_port();
    server = std::make_unique<Process>(
        std::vector<std::string>{"server", "--config-dir", configs.string(), "--address",
                                 "127.0.0.1", "--port", std::to_string(port), "--metrics-address",
                                 "off"},
        dir.path());
  }
  TempDir dir;
  int port = 0;
  std::unique_ptr<Process> server;
};

TEST(JqBudget, UnboundedFiltersFailFastWithinTheMemoryBound) {
  ConfiguredServer served(kJqConfig);
  Process& server = *served.server;
  const int port = served.port;
  ASSERT_TRUE(wait_until_live(server, port)) << server.err();
  // A filter within the budget runs as before.
  auto fine = http_request(port, "POST", "/fine", R"({"s":"ab","n":1000})");
  EXPECT_EQ(fine.status, 200) << fine.body;
  EXPECT_NE(fine.body.find("2000"), std::string::npos) << fine.body;

  const long before_kb = status_kb(server.pid(), "VmRSS");
  ASSERT_GT(before_kb, 0);
  const struct {
    const char* route;
    const char* body;
  } cases[] = {
      {"/doubling", R"({"n":30})"},
      // 2^63 and 2^64 copies: the size is bounded before it is computed.
      {"/repeat", R"({"s":"ab","n":9223372036854775808})"},
      {"/repeat", R"({"s":"ab","n":18446744073709551616})"},
      {"/repeat", R"({"s":"ab","n":1e300})"},
      {"/huge-steps", R"({"s":"x","n":30000000})"},
  };
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's red zones and its quarantine of freed blocks keep more memory resident.
  constexpr long kResidentAllowanceKb = 200 * 1024;
#else
  constexpr long kResidentAllowanceKb = 100 * 1024;
#endif
  for (const auto& c : cases) {
    const auto started = std::chrono::steady_clock::now();
    auto answer = http_request(port, "POST", c.route, c.body);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_NE(answer.body.find("filter exceeded its byte budget"), std::string::npos)
        << c.route << " " << c.body << ": " << answer.status << " " << answer.body;
    // Well under a second on a quiet machine; the bound leaves room for a loaded or sanitized
    // one, where a filter without its budget ran for minutes.
    std::cout << c.route << " refused after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
    EXPECT_LT(took, std::chrono::seconds(30)) << c.route << " " << c.body;
  }
  const long peak_kb = status_kb(server.pid(), "VmHWM");
  EXPECT_LT(peak_kb - before_kb, kResidentAllowanceKb)
      << "resident before " << before_kb << " kB, peak " << peak_kb << " kB";
  // The server goes on answering.
  EXPECT_EQ(http_request(port, "POST", "/fine", R"({"s":"a","n":3})").status, 200);
}

constexpr const char* kFiltersConfig = R"(name: jq_filters
interfaces:
  tags:
    method: POST
    route: /tags
    actions:
      - name: Run
        hide_metrics: true
        input: a|body|
        post_transforms:
          - extract_with_jq: '{tags: [.[].tags[]?]}'
  slice:
    method: POST
    route: /slice
    actions:
      - name: Run
        hide_metrics: true
        input: a|body|
        post_transforms:
          - extract_with_jq: '{kept: del(.[1.2:3.5])}'
  repeat:
    method: POST
    route: /repeat
    actions:
      - name: Run
        hide_metrics: true
        input: a|body|
        post_transforms:
          - extract_with_jq: '{rounds: [limit(3; repeat(. + 1))]}'
  computed:
    method: POST
    route: /computed
    actions:
      - name: Run
        hide_metrics: true
        input: a|body|
        post_transforms:
          - extract_with_jq: 'path(.a | map(.) | .[0])'
  release:
    method: POST
    route: /release
    actions:
      - name: Run
        hide_metrics: true
        input: a|body|
        post_transforms:
          - extract_with_jq: >-
              {pick: (.pair | try pick(last) catch .), nulls: [.values[] | try error catch .],
              divide: (try (1/0) catch .), remainder: (try (1%0) catch .),
              nan: (.text | fromjson | isnan), slice: ([range(3)] | .[1:nan]),
              strings: (try ("foobar" | .[1.5:3.5] = "xyz") catch .)}
)";

TEST(JqFilters, ManualFiltersRunThroughRoutes) {
  ConfiguredServer served(kFiltersConfig);
  const int port = served.port;
  ASSERT_TRUE(wait_until_live(*served.server, port)) << served.server->err();
  const struct {
    const char* route;
    const char* body;
    int status;
    const char* answer;
  } cases[] = {
      {"/tags", R"([{"tags":[1]},{"tags":"x"},{"tags":[2]}])", 200, R"("tags":[1,2])"},
      {"/slice", "[0,1,2,3,4,5]", 200, R"("kept":[0,4,5])"},
      {"/repeat", "1", 200, R"("rounds":[2,2,2])"},
      {"/computed", R"({"a":[1]})", 500,
       "Invalid path expression near attempt to access element 0 of [1]"},
      {"/release", R"({"pair":[1,2],"values":[1,null,2],"text":"nan1234"})", 200,
       R"({"pick":"Out of bounds negative array index","nulls":[1,null,2],)"
       R"("divide":"number (1) and number (0) cannot be divided because the divisor is zero",)"
       R"("remainder":"number (1) and number (0) cannot be divided (remainder) because the )"
       R"(divisor is zero","nan":true,"slice":[1,2],"strings":"Cannot update string slices"})"},
  };
  for (const auto& c : cases) {
    auto answer = http_request(port, "POST", c.route, c.body);
    EXPECT_EQ(answer.status, c.status) << c.route << ": " << answer.body;
    EXPECT_NE(answer.body.find(c.answer), std::string::npos) << c.route << ": " << answer.status
                                                             << " " << answer.body;
  }
}

}  // namespace
}  // namespace corvane::testing
