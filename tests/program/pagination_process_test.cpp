// A paged HTTP call through `corvane server`, as docs/pagination.md shows it: the pages of the
// catalog of examples/pagination.yaml merged into one list, and a page answered 500, the first or
// a later one, failing the whole call with the page's number and the words an unpaged call's 500
// gets, the failing page's answer kept as the action's data and no page before it returned; also
// under the legacy outcomes switch. A call's pages are bounded together: 300 pages of 1 MiB fail
// once their sum passes the bound, the server's memory growing by less than 100 MB, and pass
// within a bound raised to hold them.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <string>

#include <boost/json.hpp>

#include "example_server.hpp"
#include "process_support.hpp"
#include "support/loopback_server.hpp"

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

constexpr std::uint64_t kMiB = 1024 * 1024;

// A paged list whose every page holds one item of 1 MiB, as many pages as asked.
class MegabytePages {
 public:
  MegabytePages()
      : page_(R"({"items":[")" + std::string(kMiB, 'p') + "\"]}"),
        peer_([this](const SeenRequest&, Connection& c) {
          ++served_;
          c.reply(200, page_, {{"Content-Type", "application/json"}});
        }) {}
  std::string url() const { return peer_.url("/pages?page=${page}"); }
  int served() const { return served_.load(); }
  void restart_count() { served_ = 0; }

 private:
  std::string page_;
  std::atomic<int> served_{0};
  FakeServer peer_;
};

// Routes that follow `pages` pages of the list, answering the count of items merged.
std::string paged_routes(const std::string& url) {
  std::string text = "name: paged\ninterfaces:\n";
  for (const int pages : {8, 40, 300}) {
    const std::string name = "pages_" + std::to_string(pages);
    text += "  " + name + ":\n    route: /" + name + "\n    actions:\n      - name: Pages\n" +
            "        hide_metrics: true\n        http:\n          url: " + url + "\n" +
            "          pagination:\n            payload_key: items\n            max_pages: " +
            std::to_string(pages) + "\n        response_on_success:\n" +
            "          body: '{\"status\":a|Pages::status|}'\n";
  }
  return text;
}

TEST(PagedCalls, AWholeCallIsBoundedByItsPagesTogether) {
  MegabytePages list;
  TempDir dir;
  const auto config = dir.write("paged.yaml", paged_routes(list.url()));
  const std::string past_default =
      "paged answer larger than 16777216 bytes, its pages together "
      "(CORVANE__HTTP_PAGED_ANSWER_BYTES)";
  const std::string past_raised =
      "paged answer larger than 50331648 bytes, its pages together "
      "(CORVANE__HTTP_PAGED_ANSWER_BYTES)";
  struct Case {
    const char* setting;  // CORVANE__HTTP_PAGED_ANSWER_BYTES; none: unset
    const char* route;
    int status;
    const std::string* error;  // none: the call succeeds
    int most_pages;            // the pages the call may ask before it ends
  };
  const Case cases[] = {
      {nullptr, "/pages_8", 200, nullptr, 8},
      {nullptr, "/pages_300", 500, &past_default, 16},
      {nullptr, "/pages_40", 500, &past_default, 16},
      {"50331648", "/pages_40", 200, nullptr, 40},
      {"50331648", "/pages_300", 500, &past_raised, 48},
  };
  for (const char* setting : {static_cast<const char*>(nullptr), "50331648"}) {
    auto env = freed_memory_returned_at_once();
    if (setting) env.emplace_back("CORVANE__HTTP_PAGED_ANSWER_BYTES", setting);
    ExampleServer server(config, env);
    ASSERT_TRUE(server.live()) << server.log();
    // A first call settles the server's pools and buffers before memory is measured.
    ASSERT_EQ(server.get("/pages_8").status, 200);
    for (const auto& c : cases) {
      if ((c.setting == nullptr) != (setting == nullptr)) continue;
      SCOPED_TRACE(std::string(c.route) + (setting ? " under a raised bound" : ""));
      list.restart_count();
      const long before_kb = reset_peak(server.pid());
      const auto started = std::chrono::steady_clock::now();
      const auto answer = server.get(c.route);
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - started);
      const long peak_kb = status_kb(server.pid(), "VmHWM");
      std::cout << c.route << (setting ? " (raised)" : "") << ": " << answer.status << " after "
                << list.served() << " pages in " << took.count() << " ms, resident " << before_kb
                << " kB before, peak " << peak_kb << " kB\n";
      EXPECT_EQ(answer.status, c.status) << answer.body.substr(0, 300);
      EXPECT_LE(list.served(), c.most_pages);
      if (c.error) {
        const auto parsed = bj::parse(answer.body);
        EXPECT_EQ(parsed.at("data").at("Pages").at("error").as_string(), *c.error);
        // No page past the bound is asked, and the pages held never grew the server by more
        // than 100 MB.
        EXPECT_LT(peak_kb - before_kb, 100 * 1024);
      } else {
        EXPECT_EQ(bj::parse(answer.body), bj::parse(R"({"status":200})"));
        EXPECT_EQ(list.served(), c.most_pages);
      }
    }
  }
}

}  // namespace
}  // namespace corvane::testing
