// The ingest intake shared out by owner: one owner's items beyond its quarter wait while another
// owner's go in, the owners take turns at the workers, and an owner with its most items at work
// waits while the others' items are handed out.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "mqtt_proxy/ingest_intake.hpp"
#include "support/test_runtime.hpp"

namespace corvane::mqtt_proxy {
namespace {

using namespace std::chrono_literals;

IngestItem item(std::string owner, std::string topic) {
  return IngestItem{"client", std::move(topic), "{}", std::move(owner)};
}

std::future<bool> send(IngestIntake& intake, IngestItem it) {
  return boost::asio::co_spawn(corvane::testing::test_runtime().io_context(),
                               intake.send(std::move(it)), boost::asio::use_future);
}

TEST(IngestIntake, OwnersHaveAQuarterEachAndTakeTurns) {
  IngestIntake intake(8, 1);  // a share of 2 per owner; one item each at work
  ASSERT_EQ(intake.owner_share(), 2u);
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(send(intake, item("a", "a" + std::to_string(i))).get());
  // A's third waits for room in its own share; B's go in meanwhile.
  auto waiting = send(intake, item("a", "a2"));
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
  ASSERT_TRUE(send(intake, item("b", "b0")).get());
  ASSERT_TRUE(send(intake, item("b", "b1")).get());

  auto take = [&] {
    return corvane::testing::run_on_test_runtime(intake.receive());
  };
  // The owners take turns.
  auto first = take();
  auto second = take();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->item.topic, "a0");
  EXPECT_EQ(second->item.topic, "b0");
  // A's third got in when its first left the queue.
  EXPECT_TRUE(waiting.get());
  // Both owners have their one item at work: nothing is handed out until one ends.
  auto next = boost::asio::co_spawn(corvane::testing::test_runtime().io_context(), intake.receive(),
                                    boost::asio::use_future);
  EXPECT_EQ(next.wait_for(100ms), std::future_status::timeout);
  second.reset();  // b's run ends
  auto third = next.get();
  ASSERT_TRUE(third);
  EXPECT_EQ(third->item.topic, "b1");
  first.reset();
  auto fourth = take();
  ASSERT_TRUE(fourth);
  EXPECT_EQ(fourth->item.topic, "a1");
  EXPECT_EQ(intake.size(), 1u);  // a2
  third.reset();
  fourth.reset();
  EXPECT_EQ(intake.try_receive()->topic, "a2");
  EXPECT_EQ(intake.owners(), 0u);
}

}  // namespace
}  // namespace corvane::mqtt_proxy
