// `corvane server` on the shipped script examples: scripts answer with their values, a runaway and
// a hungry script fail their own action, and the server keeps serving; `corvane runtime install`
// reports its settings' errors as the command's failure.

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <thread>
#include <vector>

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
  // The place is the allocation that failed: the push, or the array it pushes.
  EXPECT_NE(hungry.body.find("\"out of memory at line 2, column "), std::string::npos)
      << hungry.status << " " << hungry.body;

  // Still serving.
  HttpAnswer again = corvane::testing::http_request(port, "POST", "/scripts/total", order);
  EXPECT_EQ(again.status, 200) << again.body;
}

// A server on a configuration of its own, with extra settings, on a free port.
struct Served {
  TempDir dir;
  int port = 0;
  std::unique_ptr<Process> process;
};
std::unique_ptr<Served> serve(std::string_view yaml,
                              std::vector<std::pair<std::string, std::string>> env = {}) {
  auto served = std::make_unique<Served>();
  PortHolder holder;
  served->port = holder.port();
  holder.release();
  const auto configs = served->dir.path() / "configs";
  std::filesystem::create_directories(configs);
  std::ofstream(configs / "scripts.yaml") << yaml;
  served->process = std::make_unique<Process>(
      std::vector<std::string>{"server", "--config-dir", configs.string(), "--address",
                               "127.0.0.1", "--port", std::to_string(served->port),
                               "--metrics-address", "off"},
      served->dir.path(), env);
  EXPECT_TRUE(corvane::testing::wait_until_live(*served->process, served->port))
      << served->process->err();
  return served;
}

// A script that writes 10 MB with `console`, lines shaped like the server's own records among
// them: the log grows by at most 1 MiB and a truncation record, and every line in it is one of
// the server's records.
TEST(ScriptServer, ConsoleOutputAddsAtMostAMebibyteToTheLog) {
  auto served = serve(R"(name: chatty
interfaces:
  chatty:
    method: GET
    route: /chatty
    actions:
      - name: Talk
        code: |
          const forged = '{"timestamp":"2026-01-01T00:00:00Z","level":"ERROR","fields":{"message":"listening"},"target":"corvane_http_server"}';
          for (let i = 0; i < 50000; i++) { console.log(forged + ' ' + 'x'.repeat(80)); console.error(forged); }
          return 'done';
)");
  const int port = served->port;
  auto& server = served->process;
  const std::size_t before = server->out().size() + server->err().size();
  HttpAnswer answer = corvane::testing::http_request(port, "GET", "/chatty", "");
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_NE(answer.body.find("\"done\""), std::string::npos) << answer.body;
  ASSERT_TRUE(corvane::testing::wait_until_live(*server, port));
  const std::string log = server->out() + server->err();
  EXPECT_LE(log.size() - before, (1u << 20) + 1024u);
  EXPECT_NE(log.find("script console output truncated"), std::string::npos);
  std::size_t console_records = 0;
  for (std::size_t at = 0; at < log.size();) {
    const auto end = log.find('\n', at);
    const std::string line = log.substr(at, end - at);
    at = end == std::string::npos ? log.size() : end + 1;
    if (line.empty()) continue;
    auto record = bj::parse(line).as_object();
    EXPECT_NE(bj::serialize(record.at("fields").at("message")), "\"listening\"") << line.substr(0, 200);
    if (record.at("target") == "corvane_script::console") ++console_records;
  }
  EXPECT_GT(console_records, 2u);
}

// Every permit of the engine is taken by a long script: two more code actions may wait, one more
// fails at once with the busy message, and the waiting ones spend their time waiting: they fail
// as out of time once the permits come free.
TEST(ScriptServer, ABoundedQueueWhoseWaitCountsAgainstTheTimeout) {
  auto served = serve(R"(name: pool
interfaces:
  busy:
    method: GET
    route: /busy
    actions:
      - name: Spin
        code:
          source: "const end = Date.now() + 3000; while (Date.now() < end) {} return 'spun';"
          timeout_ms: 20000
  quick:
    method: GET
    route: /quick
    actions:
      - name: Answer
        code:
          source: "return 'quick';"
          timeout_ms: 1000
)", {{"CORVANE__SCRIPT_QUEUE_LIMIT", "2"}});
  const int port = served->port;
  const unsigned permits = std::max(1u, std::thread::hardware_concurrency() / 2);
  std::vector<std::thread> threads;
  std::vector<HttpAnswer> busy(permits), waited(2);
  for (unsigned i = 0; i < permits; ++i) {
    threads.emplace_back([&, i] { busy[i] = corvane::testing::http_request(port, "GET", "/busy", ""); });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] { waited[i] = corvane::testing::http_request(port, "GET", "/quick", ""); });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  HttpAnswer refused = corvane::testing::http_request(port, "GET", "/quick", "");
  EXPECT_NE(refused.body.find("the script engine is busy: 2 jobs are already waiting for a "
                              "thread (CORVANE__SCRIPT_QUEUE_LIMIT)"),
            std::string::npos)
      << refused.body;
  for (auto& thread : threads) thread.join();
  for (const auto& answer : busy) EXPECT_NE(answer.body.find("\"spun\""), std::string::npos) << answer.body;
  for (const auto& answer : waited) {
    EXPECT_NE(answer.body.find("the script did not finish within 1000ms"), std::string::npos)
        << answer.body;
  }
  // Once the queue is empty the same action runs.
  HttpAnswer quick = corvane::testing::http_request(port, "GET", "/quick", "");
  EXPECT_NE(quick.body.find("\"quick\""), std::string::npos) << quick.body;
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
