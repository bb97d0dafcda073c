// Interfaces that claim one method and route, in one file or two, through `corvane server`: the
// clash is a warning at start, or when a reload brings it, that names both interfaces, both
// files and the one that answers; the answer comes from that one.

#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <string>
#include <thread>

#include "process_support.hpp"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kAlpha = R"(name: alpha
interfaces:
  list_users:
    method: GET
    route: /users
    actions:
      - {name: Who, hide_metrics: true, json_output: list_users}
  users_again:
    route: /users
    actions:
      - {name: Who, hide_metrics: true, json_output: users_again}
  shop:
    actions: []
  order:
    method: POST
    route: /shop
    actions: []
)";

constexpr const char* kBeta = R"(name: beta
interfaces:
  find_users:
    route: users
    actions:
      - {name: Who, hide_metrics: true, json_output: find_users}
)";

// Waits until the log holds the text; false after a generous limit.
bool logged(const Process& server, const std::string& text) {
  for (int i = 0; i < 600; ++i) {
    if ((server.out() + server.err()).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

TEST(RouteClashes, AreNamedAtStartAndWhenAReloadBringsOne) {
  TempDir dir;
  const auto configs = dir.path() / "configs";
  std::filesystem::create_directory(configs);
  const auto alpha = (configs / "alpha.yaml").string();
  const auto beta = (configs / "beta.yaml").string();
  std::ofstream(alpha) << kAlpha;
  PortHolder port;
  const int http = port.port();
  port.release();
  auto server = serve_directory(configs, dir.path(), http);
  ASSERT_TRUE(wait_until_live(*server, http)) << server->err();

  // Two routes of one file, and a route onto the path another interface of its file is named by.
  EXPECT_TRUE(logged(*server, "route clash: GET /users is claimed by interface 'list_users' in " +
                                  alpha + " and by interface 'users_again' in " + alpha +
                                  "; 'list_users' answers it, so 'users_again' is never reached"))
      << server->err();
  EXPECT_TRUE(logged(*server, "route clash: POST /shop of interface 'order' in " + alpha +
                                  " is never reached: /shop is the path of interface 'shop' of "
                                  "the same file, which alone answers it"))
      << server->err();
  auto answer = http_request(http, "GET", "/users");
  EXPECT_NE(answer.body.find(R"("data":"list_users")"), std::string::npos) << answer.body;

  // A file that comes later claims the same route: the reload names it, and the earlier
  // configuration by name still answers.
  std::ofstream(beta) << kBeta;
  EXPECT_TRUE(logged(*server, "route clash: GET /users is claimed by interface 'list_users' in " +
                                  alpha + " and by interface 'find_users' in " + beta))
      << server->err();
  answer = http_request(http, "GET", "/users");
  EXPECT_NE(answer.body.find(R"("data":"list_users")"), std::string::npos) << answer.body;
  server->signal(SIGINT);
  server->wait(30s);
}

}  // namespace
}  // namespace corvane::testing
