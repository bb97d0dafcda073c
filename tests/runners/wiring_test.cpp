// One interface run over the process's real pieces: variable sources and date filters in
// templates, an outbound HTTP action against a loopback server, a format transform, assertions;
// and the loader seams installed at start-up.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <boost/json.hpp>
#include <re2/re2.h>

#include "../http_client/fake_server.hpp"
#include "config/types/integration_config.hpp"
#include "core/block_on.hpp"
#include "core/json_write.hpp"
#include "core/runtime.hpp"
#include "loading/load_config.hpp"
#include "plan/test_patterns.hpp"
#include "runners/default_services.hpp"
#include "runners/interface_run.hpp"
#include "runners/process_services.hpp"
#include "support.hpp"

namespace corvane::runners {
namespace {

using http_client::testing::Connection;
using http_client::testing::FakeServer;
using http_client::testing::SeenRequest;

using runners::testing::runtime;

using runners::testing::config_from;

using runners::testing::run;

using runners::testing::Histograms;


// 2024-03-10T12:00:00Z.
std::chrono::system_clock::time_point fixed_now() {
  return std::chrono::system_clock::time_point(std::chrono::seconds(1'710'072'000));
}

// Any target other than /items gets a 404 that still carries a JSON body. The \n inside the raw
// string is a JSON escape, so the client decodes the csv member into two lines: a header and one
// row.
FakeServer items_server() {
  return FakeServer([](const SeenRequest& request, Connection& connection) {
    if (request.target == "/items") {
      connection.reply(200, R"({"csv":"id,n\n1,x","note":"hello there"})",
                       {{"Content-Type", "application/json"}});
    } else {
      connection.reply(404, R"({"error":"none"})", {{"Content-Type", "application/json"}});
    }
  });
}

TEST(Wiring, OneRunUsesTheRealPieces) {
  install_process_services(RunMode::Cli);
  // The server's URL is written into the configuration below, so it has to be running first and
  // stay alive until the run has ended.
  FakeServer server = items_server();
  // The fetch action's assertions address its result by path: "status" is the response code and
  // "body.note" a member of the decoded body. The checked action depends on fetch because its
  // template reads that body. The greet and shaped actions need no other action's data.
  auto config = config_from(R"({"name":"cfg","expose_metrics":true,
      "global":{"variables":{"greeting":"hello"}},
      "interfaces":{"main":{"actions":[
        {"name":"greet","json_output":{
          "text":"a|var::greeting| a|body::name|",
          "day":"a|body::when -> date_format('%d.%m.%Y')|",
          "age":"a|body::when -> days_since|"}},
        {"name":"fetch","http":{"url":")" + server.url("/items") + R"("},
         "assert":{"tests":[{"value":"status","is_equal_to":200},
                            {"value":"body.note","like":"hello%"}]},
         "post_transforms":[{"parse_csv":"body.csv"}]},
        {"name":"checked","depends_on":["fetch"],"json_output":{"n":"a|fetch::body.note|"},
         "assert":{"tests":[{"value":"n","regex":"^hello"}],"success_message":"fine"}},
        {"name":"shaped","json_output":{"items":[{"n":"a1"},{"n":"b2"}],"note":"axb"},
         "post_transforms":[{"filter":{"target":"$.items","conditions":{"n":{"like":"a%"}}},
                             "replace_values":{"target_value":"note","find_str":"x",
                                               "new_str":"y"}}]}
      ]}}})");
  auto services = default_run_services(RunMode::Cli);
  // Makes the age exact: from 2024-03-01T12:00:00Z in the body to the fixed 2024-03-10T12:00:00Z
  // is 9 days.
  services->clock = fixed_now;
  auto metrics = std::make_shared<Histograms>();
  services->metrics = metrics;
  templates::InputData input;
  input.body = boost::json::parse(R"({"name":"Ada","when":"2024-03-01T12:00:00Z"})");

  auto result = run(config, "main", services, std::move(input));
  // An unset code means the run succeeded, so a failed assertion in any action would show up here
  // with the whole result printed.
  ASSERT_FALSE(result.http_code.has_value()) << json::to_text(result.data);
  const auto& data = result.data.at("data");
  EXPECT_EQ(json::to_text(data.at("greet").at("data")),
            R"({"text":"hello Ada","day":"01.03.2024","age":9})");
  const auto& fetched = data.at("fetch").at("data");
  EXPECT_EQ(json::to_text(fetched.at("status")), "200");
  // The duration differs from run to run, so only its type is checked.
  EXPECT_TRUE(fetched.at("duration_ms").is_number());
  // The CSV string has been replaced in place by a list of rows keyed by the header. The cell 1
  // becomes a number and x stays text.
  EXPECT_EQ(json::to_text(fetched.at("body").at("csv")), R"([{"id":1,"n":"x"}])");
  EXPECT_EQ(json::to_text(data.at("checked").at("data")), R"({"n":"hello there"})");
  // The filter's conditions are assertion tests; the replacement is the template sources' step.
  EXPECT_EQ(json::to_text(data.at("shaped").at("data")), R"({"items":[{"n":"a1"}],"note":"ayb"})");
  const auto lines = metrics->lines();
  // The whole line is compared, so a missing, extra or reordered label fails just as a second
  // sample would.
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "corvane_http_action_duration_ms config=cfg interface=main action=fetch "
                       "status=ok"),
            1);
}

TEST(Wiring, HttpOutcomes) {
  FakeServer server = items_server();
  // A port that was open and is closed again refuses connections.
  const std::string closed = [] {
    // The URL is built before the server is destroyed at the end of this lambda, so it keeps a
    // port on which the server no longer listens.
    FakeServer gone([](const SeenRequest&, Connection&) {});
    return gone.url("/");
  }();
  struct Case {
    std::string http;
    std::string error;  // "" when the action succeeds
  };
  // An expect_status replaces the default of 2xx or 304 instead of adding to it: 404 passes once
  // it is named, and 200 fails when only "4xx" is listed. Both a single number and a list of
  // classes are accepted.
  const std::vector<Case> cases = {
      {R"({"url":")" + server.url("/missing") + R"("})", "http status 404 (expected 2xx or 304)"},
      {R"({"url":")" + server.url("/missing") + R"(","expect_status":404})", ""},
      {R"({"url":")" + server.url("/items") + R"(","expect_status":["4xx"]})",
       "http status 200 (outside expect_status)"},
  };
  auto services = default_run_services(RunMode::Cli);
  for (const auto& c : cases) {
    auto config = config_from(R"({"name":"cfg","interfaces":{"i":{"actions":[
        {"name":"h","http":)" + c.http + R"(}]}}})");
    auto result = run(config, "i", services);
    const auto text = json::to_text(result.data);
    if (c.error.empty()) {
      EXPECT_FALSE(result.http_code.has_value()) << c.http << text;
    } else {
      EXPECT_NE(text.find(c.error), std::string::npos) << c.http << text;
      // The response stays readable beside the failure.
      EXPECT_NE(text.find("\"status\""), std::string::npos) << text;
    }
  }
  auto refused = config_from(R"({"name":"cfg","interfaces":{"i":{"actions":[
      {"name":"h","http":{"url":")" + closed + R"("}}]}}})");
  auto result = run(refused, "i", services);
  // A refused connection yields no response, so the check is only that the run as a whole reports
  // a failure code.
  EXPECT_TRUE(result.http_code.has_value()) << json::to_text(result.data);
}

// A time-out is a transport failure of class "timeout": only a retry list naming it retries it.
TEST(Wiring, TransportFailureClassReachesTheRetryRules) {
  struct Case {
    std::string on;
    bool succeeds;
  };
  // Both cases meet the same stalled first request. With "timeout" listed the second attempt gets
  // a 200; with only "connect" listed the time-out ends the action at once.
  const Case cases[] = {{R"(["timeout"])", true}, {R"(["connect"])", false}};
  auto services = default_run_services(RunMode::Cli);
  for (const auto& c : cases) {
    // Declared before the server whose handler refers to it, so it is destroyed after the server.
    std::atomic<int> seen{0};
    FakeServer server([&seen](const SeenRequest&, Connection& connection) {
      // The old value is tested, so just the first request of each case stalls.
      if (seen++ == 0) {
        // The first request stalls until the client gives up and closes the connection.
        static const std::atomic<bool> never{false};
        // The flag stays false, so nothing on the server's side ends the wait. An atomic cannot be
        // copied, and being static it outlives this call of the handler.
        connection.hold(never);
        connection.close_after = true;
        return;
      }
      connection.reply(200, "{}", {{"Content-Type", "application/json"}});
    });
    auto config = config_from(R"({"name":"cfg","interfaces":{"i":{"actions":[
        {"name":"h","http":{"url":")" + server.url("/") + R"(","timeout":"300ms"},
         "retry":{"attempts":2,"delay":1,"on":)" + c.on + R"(}}]}}})");
    auto result = run(config, "i", services);
    EXPECT_EQ(!result.http_code.has_value(), c.succeeds) << c.on << json::to_text(result.data);
    // The attempts setting counts the first try: a value of 2 gives two requests in all, not two
    // retries after the first. The request count also shows that the "connect" case failed without
    // a second try.
    EXPECT_EQ(seen.load(), c.succeeds ? 2 : 1) << c.on;
  }
}

TEST(Wiring, StartUpSeams) {
  install_process_services(RunMode::Cli);
  // Plan and value resolution compile patterns as the checks do: \d is any decimal digit.
  config::Test test;
  test.regex = "^\\d+$";
  plan::compile_test_patterns(test);
  ASSERT_TRUE(test.compiled_regex);
  // The text is two Arabic-Indic digits. RE2's own \d matches only 0 to 9, so this succeeds only
  // if the pattern was adapted before it was compiled.
  EXPECT_TRUE(re2::RE2::FullMatch("\u0663\u0664", *test.compiled_regex));

  // Configuration-wide markers are substituted and the plan compiled at load.
  const auto dir = std::filesystem::temp_directory_path() / "corvane_wiring_test";
  std::filesystem::create_directories(dir);
  const auto file = dir / "c.yaml";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before load_config reads it.
  std::ofstream(file) << "name: cfg\nglobal:\n  variables:\n    region: eu\n"
                         "interfaces:\n  i:\n    description: \"a|var::region|\"\n"
                         "    actions:\n      - name: a\n        json_output: 1\n";
  auto loaded = core::block_on(runtime(), loading::load_config(file,
                                                               loading::process_loader_options()));
  // Removed before the assertion, which would leave the test and so the directory behind if
  // loading had failed.
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  const auto& interface = *loaded->config->interfaces.at("i");
  EXPECT_EQ(interface.description.value_or(""), "eu");
  // The check is that loading decided whether the action needs interpolation, not what it decided;
  // the plain 1 in json_output holds no marker.
  EXPECT_TRUE(interface.actions.front().needs_interpolation.has_value());
}

}  // namespace
}  // namespace corvane::runners
