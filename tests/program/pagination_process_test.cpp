// A paged HTTP call through `corvane server`, as docs/pagination.md shows it: the pages of the
// catalog of examples/pagination.yaml merged into one list, and a page answered 500, the first or
// a later one, failing the whole call with the page's number and the words an unpaged call's 500
// gets, the failing page's answer kept as the action's data and no page before it returned; also
// under the legacy outcomes switch.

#include <gtest/gtest.h>

#include <string>

#include <boost/json.hpp>

#include "example_server.hpp"
#include "process_support.hpp"

namespace corvane::testing {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// The example's catalog, with a caller that keeps the failed call's data in its answer.
std::string catalog_with_data() {
  std::string text = read_whole(example("pagination.yaml"));
  const std::string hidden = "        hide_data_on_error: true\n";
  const auto at = text.find(hidden);
  if (at != std::string::npos) text.erase(at, hidden.size());
  return text;
}

TEST(PagedCalls, AFailingPageFailsTheWholeCall) {
  TempDir dir;
  const auto config = dir.write("pagination.yaml", catalog_with_data());
  ExampleServer server(config);
  ASSERT_TRUE(server.live()) << server.log();

  const auto whole = server.get("/catalog/all");
  ASSERT_EQ(whole.status, 200) << whole.body;
  EXPECT_EQ(bj::parse(whole.body),
            bj::parse(R"({"status":200,"items":["pen","cup","ink","pad","box"]})"));

  for (const int broken : {1, 2, 3}) {
    SCOPED_TRACE("page " + std::to_string(broken) + " answered 500");
    const auto answer = server.get("/catalog/all?broken=" + std::to_string(broken));
    EXPECT_EQ(answer.status, 500) << answer.body;
    const auto parsed = bj::parse(answer.body);
    const auto& pages = parsed.at("data").at("Pages").as_object();
    EXPECT_EQ(pages.at("error").as_string(),
              "page " + std::to_string(broken) + ": http status 500 (expected 2xx or 304)");
    // The data is the failing page's answer, as an unpaged call's would be; no item of the
    // pages before it is returned as if they were all.
    const auto& data = pages.at("data").as_object();
    EXPECT_EQ(data.at("status"), 500);
    EXPECT_EQ(data.at("body").at("data").at("Page").at("errors"),
              bj::parse(R"(["broken::is_not_equal_to: page is broken"])"));
    EXPECT_TRUE(data.contains("duration_ms"));
    const char* const earlier[] = {"pen", "cup", "ink", "pad"};
    for (int item = 0; item < 2 * (broken - 1); ++item) {
      EXPECT_EQ(answer.body.find(earlier[item]), std::string::npos) << answer.body;
    }
  }
  const std::string log = server.log();
  const std::string logged = R"x("error":"page 1: http status 500 (expected 2xx or 304)")x";
  EXPECT_NE(log.find(logged), std::string::npos) << log;
}

// Under CORVANE_LEGACY_OUTCOMES an unpaged call's 500 is data, as before; a failing page still
// fails the whole call, as it would without the switch: the switch never turns a list that lost
// pages into an answer that reads as whole.
TEST(PagedCalls, TheLegacySwitchNeverHidesAFailingPage) {
  TempDir dir;
  const auto config = dir.write("pagination.yaml", catalog_with_data() + R"(  catalog_first:
    summary: The first page alone, broken
    route: /catalog/first
    actions:
      - name: First
        hide_metrics: true
        http:
          url: http://127.0.0.1:a|internal::port|/catalog/pages?page=1&broken=1
)");
  ExampleServer server(config, {{"CORVANE_LEGACY_OUTCOMES", "1"}});
  ASSERT_TRUE(server.live()) << server.log();

  const auto first = server.get("/catalog/first");
  EXPECT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(bj::parse(first.body).at("data").at("First").at("data").at("status"), 500)
      << first.body;

  for (const int broken : {1, 2}) {
    SCOPED_TRACE("page " + std::to_string(broken) + " answered 500");
    const auto answer = server.get("/catalog/all?broken=" + std::to_string(broken));
    EXPECT_EQ(answer.status, 500) << answer.body;
    EXPECT_EQ(bj::parse(answer.body).at("data").at("Pages").at("error"),
              bj::value("page " + std::to_string(broken) +
                        ": http status 500 (expected 2xx or 304)"))
        << answer.body;
  }
  EXPECT_NE(server.log().find("CORVANE_LEGACY_OUTCOMES is set"), std::string::npos)
      << server.log();
}

}  // namespace
}  // namespace corvane::testing
