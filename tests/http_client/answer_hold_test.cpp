// What a call's answer holds of the node's answer bytes: what its body brought (a declared length
// taken at the start, given back where the body brought less), and a call whose client's share or
// the node's bound has no room is refused at once while another client's call is answered. The
// suite runs on a plain runtime and on a lane, so both roads hold the same.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/owner.hpp"
#include "core/uuid.hpp"
#include "fake_server.hpp"
#include "http_client/answer_hold.hpp"
#include "run_support.hpp"

namespace corvane::http_client {
namespace {

using testing::call;
using testing::Connection;
using testing::FakeServer;
using testing::get;
using testing::SeenRequest;

constexpr std::uint64_t kMiB = 1024 * 1024;

void answers(const SeenRequest& req, Connection& c) {
  if (req.method == "HEAD") {
    c.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(15 * kMiB) + "\r\n\r\n");
  } else if (req.target == "/chunked") {
    c.send(
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Type: text/plain\r\n\r\n"
        "3\r\nabc\r\n4\r\ndefg\r\n0\r\n\r\n");
  } else {
    c.reply(200, std::string(1000, 's'), {{"Content-Type", "text/plain"}});
  }
}

HttpCall held_by(const std::shared_ptr<AnswerHold>& hold) {
  HttpCall c;
  c.answer_hold = hold;
  return c;
}

TEST(AnswerHolds, WhatAnAnswerHoldsIsWhatItsBodyBrought) {
  FakeServer server(&answers);
  struct Case {
    const char* method;
    const char* path;
    std::uint64_t held;
  };
  const Case cases[] = {
      {"GET", "/sized", 1000},
      // 15 MiB declared and no body: nothing stays held.
      {"HEAD", "/sized", 0},
      {"GET", "/chunked", 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    auto hold = std::make_shared<AnswerHold>(Owner::anonymous("10.1.0.1"));
    auto request = get(server.url(c.path));
    request.method = c.method;
    auto out = call(request, held_by(hold));
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(hold->held(), c.held);
  }
}

TEST(AnswerHolds, ACallWithoutRoomIsRefusedWhileAnotherClientsIsAnswered) {
  FakeServer server(&answers);
  const Owner crowded = Owner::anonymous("10.2.0.1");
  const Owner other = Owner::anonymous("10.2.0.2");
  // The crowded client's share full but 500 bytes.
  auto blocker = std::make_unique<AnswerHold>(crowded);
  ASSERT_FALSE(blocker->grow_to(answer_bytes_share() - 500));
  struct Case {
    const char* label;
    Owner owner;
    const char* path;
    bool answered;
  };
  const Case cases[] = {
      // Its declared 1,000 bytes are refused before the body is read.
      {"past the share", crowded, "/sized", false},
      {"another client", other, "/sized", true},
      // Seven bytes without a declared length fit in what is left.
      {"within what is left", crowded, "/chunked", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto hold = std::make_shared<AnswerHold>(c.owner);
    auto out = call(get(server.url(c.path)), held_by(hold));
    EXPECT_EQ(out.has_value(), c.answered) << (out ? "" : out.error().message);
    if (!out) {
      EXPECT_EQ(out.error(), answer_refused());
      EXPECT_EQ(hold->held(), 0u);
    }
  }
  // Given back, the share takes the answer again.
  blocker.reset();
  EXPECT_TRUE(call(get(server.url("/sized")), held_by(std::make_shared<AnswerHold>(crowded))));

  // The node's bound full with other clients' whole shares: a client holding nothing is refused.
  std::vector<std::unique_ptr<AnswerHold>> full;
  for (std::uint64_t held = 0; held < answer_bytes_bound(); held += answer_bytes_share()) {
    full.push_back(std::make_unique<AnswerHold>(
        Owner::anonymous("10.3.0." + std::to_string(full.size() + 1))));
    ASSERT_FALSE(full.back()->grow_to(answer_bytes_share()));
  }
  auto late = call(get(server.url("/sized")),
                   held_by(std::make_shared<AnswerHold>(Owner::anonymous("10.3.1.1"))));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), answer_refused());
  EXPECT_NE(late.error().message.find("CORVANE__HTTP_ANSWER_BYTES_IN_FLIGHT"), std::string::npos);
}

// On a managed node an organization's clients hold its share together, each within a client's
// share of it: however many clients A names, once they hold A's share another client of A is
// refused, the refusal naming both shares, while B's client is answered.
TEST(AnswerHolds, AnOrganizationsClientsHoldOneOrganizationsShare) {
  FakeServer server(&answers);
  const Owner a = Owner::organization(new_uuid_v4());
  const Owner b = Owner::organization(new_uuid_v4());
  ASSERT_LT(answer_bytes_client_share(), answer_bytes_share());
  std::vector<std::unique_ptr<AnswerHold>> held;
  for (int client = 1; held.size() < 64; ++client) {
    auto hold = std::make_unique<AnswerHold>(
        Owner::client_of(a, "10.4.0." + std::to_string(client)));
    if (hold->grow_to(answer_bytes_client_share())) break;
    EXPECT_TRUE(hold->grow_to(answer_bytes_client_share() + 1)) << "past a client's share";
    held.push_back(std::move(hold));
  }
  EXPECT_EQ(held.size(), answer_bytes_share() / answer_bytes_client_share());
  const Owner late = Owner::client_of(a, "10.4.1.1");
  auto refused = call(get(server.url("/sized")), held_by(std::make_shared<AnswerHold>(late)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), answer_refused(late));
  EXPECT_EQ(refused.error().message,
            "answer refused: the answers this node holds at once would pass its bound of " +
                std::to_string(answer_bytes_bound()) +
                " bytes, of which one organization holds at most " +
                std::to_string(answer_bytes_share()) + " and one client of it " +
                std::to_string(answer_bytes_client_share()) +
                " (CORVANE__HTTP_ANSWER_BYTES_IN_FLIGHT)");
  EXPECT_TRUE(call(get(server.url("/sized")),
                   held_by(std::make_shared<AnswerHold>(Owner::client_of(b, "10.4.1.1")))));
  // A self-hosted node's client keeps a whole organization's share and the refusal of before.
  EXPECT_EQ(answer_refused(Owner::client_of(Owner::node(), "10.4.1.1")), answer_refused());
}

}  // namespace
}  // namespace corvane::http_client
