// Examples of the feature pages run by the real executable as the pages show them: CSV read into
// rows and written back, a byte-order mark before its header dropped (docs/transforms.md), and a
// notice mailed through a relay that takes mail without a login (docs/email.md) against the test
// SMTP peer's plain port.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include <boost/json.hpp>

#include "email/smtp_peer.hpp"
#include "example_server.hpp"
#include "process_support.hpp"

namespace corvane::testing {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

TEST(PageExamples, CsvBecomesRowsAndRowsBecomeCsv) {
  ExampleServer server(example("csv.yaml"));
  ASSERT_TRUE(server.live()) << server.log();
  const auto answer = server.post("/csv/import", "sku,qty\npen,3\ncup,2\n", "text/csv");
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(bj::parse(answer.body),
            bj::parse(R"({"data":{"Rows":{"data":[{"sku":"pen","qty":3},{"sku":"cup","qty":2}]},)"
                      R"("Report":{"data":"sku,qty\npen,3\ncup,2\n"}}})"));
}

// A spreadsheet's export begins with a byte-order mark: the first column keeps its own name, and
// the CSV written back begins with that name.
TEST(PageExamples, AByteOrderMarkIsNoPartOfTheFirstColumn) {
  ExampleServer server(example("csv.yaml"));
  ASSERT_TRUE(server.live()) << server.log();
  const auto answer = server.post("/csv/import", "\xEF\xBB\xBFsku,qty\r\npen,3\r\n", "text/csv");
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(bj::parse(answer.body),
            bj::parse(R"({"data":{"Rows":{"data":[{"sku":"pen","qty":3}]},)"
                      R"("Report":{"data":"sku,qty\npen,3\n"}}})"));
}

TEST(PageExamples, ANoticeGoesThroughARelayWithoutALogin) {
  REQUIRE_SMTP_PEER(peer);
  TempDir dir;
  std::string text = read_whole(example("email.yaml"));
  const std::string port = "port: 25\n";
  const auto at = text.find(port);
  ASSERT_NE(at, std::string::npos) << "examples/email.yaml no longer holds " << port;
  text.replace(at, port.size(), "port: " + std::to_string(peer.plain) + "\n");
  const auto config = dir.write("email.yaml", text);
  const std::string to = email::testing::unique_address("relay");
  ExampleServer server(config, {{"CORVANE_EMAIL_EXAMPLE_TO", to}});
  ASSERT_TRUE(server.live()) << server.log();
  const auto answer = server.post("/email/shipped/local", R"({"order":"B-2"})");
  ASSERT_EQ(answer.status, 200) << answer.body;
  std::vector<bj::object> delivered;
  for (int i = 0; i < 100 && delivered.empty(); ++i) {
    delivered = peer.delivered(to);
    if (delivered.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(delivered.size(), 1u) << answer.body;
  EXPECT_EQ(delivered.front().at("listener"), "plain");
  const std::string message = bj::serialize(delivered.front());
  EXPECT_NE(message.find("Order B-2 has shipped"), std::string::npos) << message;
}

}  // namespace
}  // namespace corvane::testing
