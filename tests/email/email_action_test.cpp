// The e-mail action against the aiosmtpd peer: settings it refuses before any connection, single
// and batch messages with their envelopes, and the batch rules.

#include <gtest/gtest.h>

#include <map>

#include "email/email_action.hpp"
#include "smtp_peer.hpp"

namespace corvane::email {
namespace {

using testing::runtime;
using testing::unique_address;
namespace asio = boost::asio;

// Templates are "resolved" by replacing "{{name}}" from a map; a text holding "FAIL" fails with
// two messages, joined as the action runner joins them.
FieldEvaluator evaluator(std::map<std::string, std::string> values = {},
                         std::vector<std::string>* labels = nullptr) {
  // The map is moved into the returned closure, so the evaluator owns its values, but `labels`
  // stays a borrowed pointer: the caller's vector must outlive each evaluation. A null pointer
  // turns recording off.
  return [values = std::move(values), labels](std::string text, std::string_view label,
                                              config::RequiredSetting)
             -> asio::awaitable<std::expected<std::string, std::string>> {
    // Recorded before the failure check, so the label of a field that fails is kept as well.
    if (labels) labels->emplace_back(label);
    if (text.find("FAIL") != std::string::npos) co_return std::unexpected("bad marker; another");
    for (const auto& [name, value] : values) {
      const std::string marker = "{{" + name + "}}";
      // The search restarts from the beginning after each replacement, so a marker is replaced
      // wherever it occurs. A value must not contain its own marker, or the loop would never end.
      for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker))
        text.replace(at, marker.size(), value);
    }
    co_return text;
  };
}

// Blocks until the coroutine is finished, so the evaluator passed by reference, even the temporary
// default one, outlives all its use. Success becomes the text "ok", which lets a test compare
// either outcome as one string.
std::string run(const config::Email& email, const FieldEvaluator& evaluate = evaluator()) {
  auto done = core::block_on(runtime(), run_email_action(email, evaluate, Owner::node()));
  return done ? "ok" : done.error();
}

config::Email email_to(const testing::SmtpPeer& peer, std::string to) {
  config::Email e;
  e.smtp = peer.smtp(peer.starttls);
  e.from = "Corvane <noreply@corvane.test>";
  e.to = std::move(to);
  e.subject = "Report";
  e.text = "The report is attached.";
  return e;
}

// `base` has no SMTP block, so a case must set one to get past the "no smtp" refusal and reach the
// check it is about.
TEST(EmailAction, RefusedBeforeAnyConnection) {
  config::Email base;
  base.from = "noreply@corvane.test";
  base.to = "a@corvane.test";
  base.subject = "s";
  base.text = "t";
  // The SMTP block points nowhere: any connection attempt would fail with a connect error.
  config::EmailSmtp nowhere;
  nowhere.server = "127.0.0.1";
  nowhere.port = 1;
  nowhere.tls = false;
  struct Case {
    const char* why;
    // The lambdas hold `nowhere` by reference, which is fine only because they are called inside
    // this test, while it is alive.
    std::function<void(config::Email&)> change;
    std::string error;
  };
  // The aws_ses case sets an SMTP block too, so its error comes from the flag and not from a
  // missing block. In the name case the line break sits in `to`, and the refusal repeats the whole
  // address text with the break still in it.
  const Case cases[] = {
      {"aws_ses", [&](auto& e) { e.aws_ses = true; e.smtp = nowhere; },
       "aws_ses is not implemented \u2014 configure an `smtp:` block instead"},
      {"no smtp", [](auto&) {}, "Unable to send email"},
      {"bad from", [&](auto& e) { e.smtp = nowhere; e.from = "nobody"; }, "Missing domain or user"},
      {"bad reply_to", [&](auto& e) { e.smtp = nowhere; e.reply_to = "x <y"; },
       "Unbalanced angle bracket"},
      {"template failure in subject", [&](auto& e) { e.smtp = nowhere; e.subject = "a|FAIL|"; },
       "bad marker; another"},
      {"line break in the subject", [&](auto& e) { e.smtp = nowhere; e.subject = "Hi\r\nBcc: x@evil.test"; },
       "email subject contains a control character (line breaks are not allowed in headers)"},
      {"line break in a name", [&](auto& e) { e.smtp = nowhere; e.to = "Bo\r\nBcc: x@evil.test <bo@x.test>"; },
       "invalid address 'Bo\r\nBcc: x@evil.test <bo@x.test>': Invalid input: control character in "
       "the display name"},
      {"rows not an array", [&](auto& e) { e.smtp = nowhere; e.rows = R"({"to":"a@x.test"})"; },
       "email rows must resolve to a JSON array: "},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case keeps one change from leaking into the next.
    auto e = base;
    c.change(e);
    const auto error = run(e);
    // Compared by prefix because the rows error goes on after its colon with a detail that the
    // table leaves open.
    EXPECT_TRUE(error.starts_with(c.error)) << c.why << ": " << error;
  }
  // Empty arrays and rows without a usable `to` send nothing and succeed.
  auto rows = base;
  rows.smtp = nowhere;
  // One row has a blank `to`, one a number and one is no object at all. Each is passed over, and
  // since port 1 would refuse a message, "ok" also shows that no sending was tried. The blanks
  // around the array do no harm.
  rows.rows = R"( [{"to":"  "}, {"to": 5}, "not an object"] )";
  EXPECT_EQ(run(rows), "ok");
  rows.rows = "[]";
  EXPECT_EQ(run(rows), "ok");
}

TEST(EmailAction, SingleMessageWithEnvelopeAndParams) {
  REQUIRE_SMTP_PEER(peer);
  const auto to = unique_address("single");
  const auto hidden = unique_address("hidden");
  auto e = email_to(peer, "{{to}}");
  // An empty cc is still evaluated, as its label below shows, but adds no recipient: the envelope
  // holds just `to` and the blind copy.
  e.cc = "";
  e.bcc = hidden;
  e.reply_to = "Help <help@corvane.test>";
  e.html = "<p>{{to}}</p>";
  std::vector<std::string> labels;
  EXPECT_EQ(run(e, evaluator({{"to", to}}, &labels)), "ok");
  // Pins the order of evaluation, reply-to first and html before text. `from` has no label, so it
  // does not go through the evaluator.
  EXPECT_EQ(labels, (std::vector<std::string>{"email replyto", "email to", "email cc", "email bcc",
                                              "email subject", "email html", "email text"}));
  auto got = peer.delivered(to);
  ASSERT_EQ(got.size(), 1u);
  const auto& rcpts = got[0].at("rcpt_tos").as_array();
  ASSERT_EQ(rcpts.size(), 2u);
  EXPECT_EQ(rcpts[1].as_string(), hidden);  // the blind copy is delivered...
  const std::string data(got[0].at("data").as_string());
  EXPECT_EQ(data.find(hidden), std::string::npos);  // ...and named in no header
  EXPECT_NE(data.find("Reply-To: Help <help@corvane.test>"), std::string::npos);
  EXPECT_NE(data.find("Content-Type: text/html; charset=utf-8"), std::string::npos);
  // The envelope sender is the bare address; the display name of `from` stays out of it.
  EXPECT_EQ(got[0].at("mail_from").as_string(), "noreply@corvane.test");
}

TEST(EmailAction, BatchRowsStopAtTheFirstFailure) {
  REQUIRE_SMTP_PEER(peer);
  const auto first = unique_address("batch");
  const auto two_a = unique_address("batch");
  const auto two_b = unique_address("batch");
  // The peer refuses this recipient with the 550 that the expected error quotes.
  const auto rejected = "reject-" + unique_address("batch");
  const auto last = unique_address("batch");
  auto e = email_to(peer, "ignored@corvane.test");
  e.subject = "a|FAIL|";  // not evaluated in batch mode
  e.rows = "{{rows}}";
  // The array goes in as text through the marker and is parsed only after evaluation. The rows
  // are, in order: one sent, one skipped for a blank `to`, one with two addresses between blanks,
  // one refused, and one that must never be reached.
  const std::string rows = "[{\"to\":\"" + first + "\",\"subject\":\"One\",\"text\":\"1\"}," +
                           "{\"to\":\"   \"}," +
                           "{\"to\":\" " + two_a + ", " + two_b + " \",\"subject\":7,\"text\":\"2\"}," +
                           "{\"to\":\"" + rejected + "\",\"text\":\"3\"}," +
                           "{\"to\":\"" + last + "\",\"text\":\"4\"}]";
  EXPECT_EQ(run(e, evaluator({{"rows", rows}})),
            "Could not send email to " + rejected + ": permanent error (550): 5.1.1 mailbox unavailable");
  // What was sent before the failure stays delivered; the error does not undo it.
  auto one = peer.delivered(first);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_NE(std::string_view(one[0].at("data").as_string()).find("Subject: One\r\n"), std::string::npos);
  // Two addresses in one row: one message to both, with an empty subject for a number.
  auto two = peer.delivered(two_a);
  ASSERT_EQ(two.size(), 1u);
  EXPECT_EQ(two[0].at("rcpt_tos").as_array().size(), 2u);
  EXPECT_NE(std::string_view(two[0].at("data").as_string()).find("Subject: \r\n"), std::string::npos);
  // No waiting is needed here: the action has already returned, so a message to the last row would
  // have been sent by now.
  EXPECT_TRUE(peer.delivered(last).empty());
}

}  // namespace
}  // namespace corvane::email
