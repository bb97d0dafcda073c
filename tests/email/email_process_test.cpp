// E-mail actions through `corvane server` against the aiosmtpd peer: a message with both bodies
// arrives with both, as alternatives of each other, and a batch answers how many messages it
// sent and which rows it skipped for having no recipient, and warns about those rows.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "program/example_server.hpp"
#include "program/log_events.hpp"
#include "smtp_peer.hpp"

namespace corvane::email {
namespace {

using namespace std::chrono_literals;
namespace bj = boost::json;
using corvane::testing::ExampleServer;
using corvane::testing::TempDir;

// Builds two routes that share one SMTP block. Its ten leading spaces put it level with the other
// keys under `email:`, and must change together with them.
std::string config_for(const testing::SmtpPeer& peer) {
  const std::string smtp = "          smtp: {server: 127.0.0.1, port: " + std::to_string(peer.plain) +
                           ", tls: false, user: \"\", pass: \"\"}\n";
  // The `a|body::...|` templates take their values from the posted JSON. In the batch action `to`
  // and `subject` hold filler texts, because the rows bring their own.
  return "name: mail\n"
         "interfaces:\n"
         "  both:\n"
         "    method: POST\n"
         "    route: /mail/both\n"
         "    actions:\n"
         "      - name: Notice\n"
         "        email:\n" +
         smtp +
         "          from: no-reply@corvane.test\n"
         "          to: a|body::to|\n"
         "          subject: Your order\n"
         "          html: <p>Order <b>a|body::order|</b> is on its way.</p>\n"
         "          text: Order a|body::order| is on its way.\n"
         "  batch:\n"
         "    method: POST\n"
         "    route: /mail/batch\n"
         "    actions:\n"
         "      - name: Notices\n"
         "        email:\n" +
         smtp +
         "          from: no-reply@corvane.test\n"
         "          to: unused@corvane.test\n"
         "          subject: unused\n"
         "          rows: a|body::rows|\n"
         "          success_message: notices sent\n";
}

// The delivered messages to `to`, waited for up to 30 s.
std::vector<bj::object> delivered_to(const testing::SmtpPeer& peer, const std::string& to,
                                     std::size_t count) {
  // Asks the peer up to 300 times, 100 ms apart, and stops as soon as `count` messages are there.
  // On a timeout it returns what it has, so callers must check the size themselves.
  std::vector<bj::object> delivered;
  for (int i = 0; i < 300 && delivered.size() < count; ++i) {
    delivered = peer.delivered(to);
    if (delivered.size() < count) std::this_thread::sleep_for(100ms);
  }
  return delivered;
}

// The body parts of a multipart/alternative message, in order: each part's content type and text.
// The peer stores the message with its line ends as line feeds.
std::vector<std::pair<std::string, std::string>> alternatives(std::string message) {
  // Erasing one character at the match drops the carriage return and keeps the line feed, so the
  // searches below need to know only one kind of line end.
  for (auto at = message.find("\r\n"); at != std::string::npos; at = message.find("\r\n", at))
    message.erase(at, 1);
  std::vector<std::pair<std::string, std::string>> parts;
  // The header may be folded before its boundary parameter.
  const auto type = message.find("Content-Type: multipart/alternative;");
  const std::string opening = "boundary=\"";
  // Starting at the content type keeps a boundary of some earlier header from being taken. A
  // message of another type gives an empty list, which callers see as a wrong count.
  const auto at = type == std::string::npos ? type : message.find(opening, type);
  if (at == std::string::npos) return parts;
  const auto from = at + opening.size();
  // The line feed in front belongs to the delimiter. A boundary of `alt-X` gives "\n--alt-X", so
  // the line break before a boundary line is not counted as text of the part, as MIME prescribes.
  const std::string delimiter = "\n--" + message.substr(from, message.find('"', from) - from);
  // The line feed demanded after the delimiter keeps the closing line, which goes on with "--",
  // from being taken for the start of a part.
  for (auto part = message.find(delimiter + "\n"); part != std::string::npos;) {
    const auto start = part + delimiter.size() + 1;
    const auto next = message.find(delimiter, start);
    // A part with no delimiter after it is dropped, so a truncated message yields fewer parts.
    if (next == std::string::npos) break;
    const std::string whole = message.substr(start, next - start);
    // 14 is the length of "Content-Type: ". The type runs to the end of its line, and the text
    // starts after the first blank line.
    const auto type_at = whole.find("Content-Type: ") + 14;
    parts.emplace_back(whole.substr(type_at, whole.find('\n', type_at) - type_at),
                       whole.substr(whole.find("\n\n") + 2));
    // "--" right after the delimiter marks the end; otherwise the same delimiter also opens the
    // next part.
    if (message.compare(next + delimiter.size(), 2, "--") == 0) break;
    part = next;
  }
  return parts;
}

// A server on the mail configuration, sending through the peer's plain port.
class EmailServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // The peer must be known first, because its port is written into the configuration that the
    // server starts with.
    REQUIRE_SMTP_PEER(found);
    peer = found;
    served.emplace(dir.write("mail.yaml", config_for(peer)));
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests may dereference
    // `served` without a check.
    ASSERT_TRUE(served->live()) << served->log();
  }

  // Members are destroyed in reverse order, so the server object goes before the directory that
  // holds its configuration file.
  testing::SmtpPeer peer;
  TempDir dir;
  std::optional<ExampleServer> served;
};

TEST_F(EmailServer, BothBodiesArriveAsAlternatives) {
  const ExampleServer& server = *served;
  const std::string to = testing::unique_address("both");
  // The address is pasted into the JSON without escaping, so it must hold no quotes or
  // backslashes.
  const auto answer = server.post("/mail/both", R"({"to":")" + to + R"(","order":"A-7"})");
  ASSERT_EQ(answer.status, 200) << answer.body;
  const auto delivered = delivered_to(peer, to, 1);
  ASSERT_EQ(delivered.size(), 1u) << answer.body;
  const std::string message(delivered[0].at("data").as_string());
  const auto parts = alternatives(message);
  ASSERT_EQ(parts.size(), 2u) << message;
  EXPECT_EQ(parts[0].first, "text/plain; charset=utf-8");
  EXPECT_EQ(parts[0].second, "Order A-7 is on its way.");
  EXPECT_EQ(parts[1].first, "text/html; charset=utf-8");
  EXPECT_EQ(parts[1].second, "<p>Order <b>A-7</b> is on its way.</p>");
}

TEST_F(EmailServer, ABatchCountsWhatItSentAndNamesTheRowsItSkipped) {
  const ExampleServer& server = *served;
  const std::string first = testing::unique_address("batch");
  const std::string last = testing::unique_address("batch");
  // Rows 0 and 4 are sent. Rows 1 to 3 have no `to`, a blank one and a number, which gives the
  // zero-based `skipped` list [1,2,3] and a `sent` of 2.
  bj::array rows{
      bj::object{{"to", first}, {"subject", "One"}, {"text", "1"}},
      bj::object{{"subject", "no recipient"}, {"text", "2"}},
      bj::object{{"to", "   "}, {"text", "3"}},
      bj::object{{"to", 7}, {"text", "4"}},
      bj::object{{"to", last}, {"subject", "Five"}, {"html", "<p>5</p>"}, {"text", "5"}},
  };
  const auto answer = server.post("/mail/batch", bj::serialize(bj::object{{"rows", rows}}));
  ASSERT_EQ(answer.status, 200) << answer.body;
  const auto parsed = bj::parse(answer.body);
  // Results are keyed by the action's name. `entry` refers into `parsed`, which therefore has to
  // stay a named variable.
  const auto& entry = parsed.at("data").at("Notices").as_object();
  EXPECT_EQ(entry.at("message"), "notices sent");
  // Boost.JSON compares objects without regard to key order, so only the contents are pinned.
  EXPECT_EQ(entry.at("data"), bj::parse(R"({"sent":2,"skipped":[1,2,3]})")) << answer.body;
  EXPECT_EQ(delivered_to(peer, first, 1).size(), 1u);
  const auto fifth = delivered_to(peer, last, 1);
  ASSERT_EQ(fifth.size(), 1u);
  // A row with both bodies gets the same two-part form as a single message.
  EXPECT_EQ(alternatives(std::string(fifth[0].at("data").as_string())).size(), 2u);

  std::vector<bj::object> warnings;
  // The log is polled like the mailbox, as the event may show up there after the answer has
  // arrived.
  for (int i = 0; i < 300 && warnings.empty(); ++i) {
    warnings = corvane::testing::events_named(
        server.log(), "email rows skipped: no recipient (`to` missing, not a text or blank)");
    if (warnings.empty()) std::this_thread::sleep_for(100ms);
  }
  // One warning covers the whole batch and lists its rows in one text, instead of one warning for
  // each row.
  ASSERT_EQ(warnings.size(), 1u) << server.log();
  const auto& fields = warnings[0].at("fields").as_object();
  EXPECT_EQ(warnings[0].at("level"), "WARN");
  EXPECT_EQ(fields.at("config"), "mail");
  EXPECT_EQ(fields.at("name"), "Notices");
  EXPECT_EQ(fields.at("rows"), "1, 2, 3");
  EXPECT_EQ(fields.at("sent"), 2);
}

}  // namespace
}  // namespace corvane::email
