// jq filters of jq's manual run by `corvane server` as the jq transforms of routes: optional
// steps, fractional slices, repeat, and a path expression over a computed value, whose error
// reaches the caller.

#include <gtest/gtest.h>

#include <string>

#include "process_support.hpp"

namespace corvane::testing {
namespace {

// Each route feeds the request body to one filter. In `/tags` the `?` drops the error of iterating
// a string, so an entry whose `tags` is "x" adds nothing. `repeat` generates without end, and
// `limit(3; ...)` is what stops it.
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
)";

TEST(JqFilters, ManualFiltersRunThroughRoutes) {
  TempDir dir;
  const auto configs = dir.path() / "configs";
  std::filesystem::create_directory(configs);
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the server starts.
  std::ofstream(configs / "jq.yaml") << kFiltersConfig;
  PortHolder free_port;
  const int port = free_port.port();
  // The number is read first and the port then let go, because the server has to bind it itself.
  free_port.release();
  Process server({"server", "--config-dir", configs.string(), "--address", "127.0.0.1", "--port",
                  std::to_string(port), "--metrics-address", "off"},
                 dir.path());
  ASSERT_TRUE(wait_until_live(server, port)) << server.err();
  const struct {
    const char* route;
    const char* body;
    int status;
    // Text sought anywhere in the body. For `/slice`, 1.2 rounds down to 1 and 3.5 up to 4, so
    // elements 1 to 3 are deleted and [0,4,5] stays.
    const char* answer;
  } cases[] = {
      {"/tags", R"([{"tags":[1]},{"tags":"x"},{"tags":[2]}])", 200, R"("tags":[1,2])"},
      {"/slice", "[0,1,2,3,4,5]", 200, R"("kept":[0,4,5])"},
      {"/repeat", "1", 200, R"("rounds":[2,2,2])"},
      {"/computed", R"({"a":[1]})", 500,
       "Invalid path expression near attempt to access element 0 of [1]"},
  };
  // The checks are EXPECT, so a route that fails does not keep the later ones from running.
  for (const auto& c : cases) {
    auto answer = http_request(port, "POST", c.route, c.body);
    EXPECT_EQ(answer.status, c.status) << c.route << ": " << answer.body;
    EXPECT_NE(answer.body.find(c.answer), std::string::npos) << c.route << ": " << answer.status
                                                             << " " << answer.body;
  }
}

}  // namespace
}  // namespace corvane::testing
