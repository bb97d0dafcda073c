// `corvane server` on the shipped script examples: scripts answer with their values, a runaway and
// a hungry script fail their own action, and the server keeps serving; `corvane runtime install`
// reports its settings' errors as the command's failure.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "program/process_support.hpp"

namespace corvane::script {
namespace {

namespace bj = boost::json;
using corvane::testing::HttpAnswer;
using corvane::testing::PortHolder;
using corvane::testing::Process;
using corvane::testing::TempDir;

std::filesystem::path examples() {
  const char* root = std::getenv("CORVANE_SOURCE_DIR");
  return std::filesystem::path(root ? root : ".") / "examples";
}

TEST(ScriptServer, ExamplesAnswerAndSurviveRunawayScripts) {
  PortHolder holder;
  const int port = holder.port();
  holder.release();
  TempDir dir;
  Process server({"server", "--config", (examples() / "scripts.yaml").string(), "--address",
                  "127.0.0.1", "--port", std::to_string(port), "--metrics-address", "off"},
                 dir.path());
  ASSERT_TRUE(corvane::testing::wait_until_live(server, port)) << server.err();

  const std::string order =
      R"({"lines":[{"sku":"pen","qty":2,"price":1.5},{"sku":"pad","qty":1,"price":4}]})";
  HttpAnswer total = corvane::testing::http_request(port, "POST", "/scripts/total", order);
  ASSERT_EQ(total.status, 200) << total.body;
  EXPECT_EQ(bj::serialize(bj::parse(total.body).at("data").at("Total").at("data")),
            R"({"lines":2,"first":"pen","amount":7})");

  HttpAnswer lines = corvane::testing::http_request(port, "POST", "/scripts/lines", order);
  ASSERT_EQ(lines.status, 200) << lines.body;
  EXPECT_EQ(bj::serialize(bj::parse(lines.body).at("data").at("Priced").at("data")),
            R"([{"sku":"pen","amount":3,"line":1},{"sku":"pad","amount":4,"line":2}])");

  HttpAnswer wait = corvane::testing::http_request(port, "GET", "/scripts/wait", "");
  ASSERT_EQ(wait.status, 200) << wait.body;
  EXPECT_EQ(bj::serialize(bj::parse(wait.body).at("data").at("Waited").at("data")),
            R"({"waited":true,"day":"Friday 5 January 2024","local":"05/01/2024, 15:04:05",)"
            R"("encoded":"Y29ydmFuZQ=="})");

  HttpAnswer runaway = corvane::testing::http_request(port, "GET", "/scripts/runaway", "");
  EXPECT_NE(runaway.body.find("the script did not finish within 5000ms"), std::string::npos)
      << runaway.status << " " << runaway.body;
  HttpAnswer hungry = corvane::testing::http_request(port, "GET", "/scripts/hungry", "");
  EXPECT_NE(hungry.body.find("\"out of memory\""), std::string::npos)
      << hungry.status << " " << hungry.body;

  // Still serving.
  HttpAnswer again = corvane::testing::http_request(port, "POST", "/scripts/total", order);
  EXPECT_EQ(again.status, 200) << again.body;
}

TEST(ScriptServer, RuntimeInstallNeedsItsSettings) {
  TempDir dir;
  Process install({"runtime", "install", "--dir", dir.path().string()}, dir.path(),
                  {{"CORVANE_DOWNLOAD_URL", ""}});
  EXPECT_EQ(install.wait(), 1);
  EXPECT_EQ(install.err(),
            "Error: CORVANE_DOWNLOAD_URL is not set: set it to the https address of the server "
            "that publishes the script runtimes\n");
  Process bad_name({"runtime", "install", "deno"}, dir.path());
  EXPECT_EQ(bad_name.wait(), 1);
  EXPECT_EQ(bad_name.err(),
            "Error: 'deno' is not a runtime name. Expected <language>-<implementation>, for "
            "example js-deno.\n");
}

}  // namespace
}  // namespace corvane::script
