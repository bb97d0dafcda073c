// The outbound queue as the sink of a connection's broker link: what a publish hands over, the
// wake-ups it costs, the bound and the order of a session's replies.

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "realtime/router.hpp"
#include "websocket/outbound.hpp"

namespace corvane::websocket {
namespace {

namespace asio = boost::asio;

realtime::Message message(std::string topic, std::string payload) {
  return realtime::Message{std::move(topic), std::make_shared<const std::string>(std::move(payload)),
                           0, false, nullptr};
}

struct Receiver {
  std::shared_ptr<OutboundQueue> queue;
  std::shared_ptr<realtime::Link> link;
  std::vector<OutboundItem> taken;
  bool woke = false;
};

// A writer that takes one batch.
asio::awaitable<void> take_once(Receiver& receiver) {
  receiver.woke = co_await receiver.queue->take(receiver.taken);
}

// One publish to receivers spread over two lanes wakes each lane once: a single handler on each
// context resumes every writer waiting there.
TEST(OutboundQueue, APublishWakesEachLaneOnce) {
  auto router = realtime::Router::create();
  asio::io_context lanes[2];
  std::vector<std::unique_ptr<Receiver>> receivers;
  for (int i = 0; i < 200; ++i) {
    auto receiver = std::make_unique<Receiver>();
    receiver->queue = std::make_shared<OutboundQueue>(8);
    auto link = router->open_link("c" + std::to_string(i), {}, receiver->queue);
    ASSERT_TRUE(link.has_value());
    receiver->link = *link;
    ASSERT_TRUE(receiver->link->subscribe("o/news").has_value());
    asio::co_spawn(lanes[i % 2], take_once(*receiver), asio::detached);
    receivers.push_back(std::move(receiver));
  }
  for (auto& lane : lanes) lane.poll();  // every writer now waits
  auto publisher = router->open_link("p");
  ASSERT_TRUE(publisher.has_value());
  auto sent = (*publisher)->publish(message("o/news", "1"));
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(sent->delivered, 200u);
  for (auto& lane : lanes) EXPECT_EQ(lane.poll_one(), 1u);
  for (const auto& receiver : receivers) {
    ASSERT_TRUE(receiver->woke);
    ASSERT_EQ(receiver->taken.size(), 1u);
    EXPECT_EQ(*receiver->taken.front().message->payload, "1");
  }
  // Every receiver holds the one message the router made, not a copy.
  EXPECT_EQ(receivers.front()->taken.front().message, receivers.back()->taken.front().message);
}

// The queue's bound holds for live messages (the rest are lost and counted by the link); while a
// session message is handled its replies go first, and what arrived meanwhile follows in order.
TEST(OutboundQueue, BoundAndTheOrderOfReplies) {
  auto router = realtime::Router::create();
  auto queue = std::make_shared<OutboundQueue>(3);
  auto link = *router->open_link("c", {}, queue);
  ASSERT_TRUE(link->subscribe("o/#").has_value());
  auto publisher = *router->open_link("p");

  queue->hold();
  ASSERT_TRUE(publisher->publish(message("o/a", "1")).has_value());
  EXPECT_TRUE(queue->try_put("reply"));
  ASSERT_TRUE(publisher->publish(message("o/b", "2")).has_value());
  ASSERT_TRUE(publisher->publish(message("o/c", "3")).has_value());  // over the bound: lost
  queue->release();
  EXPECT_EQ(link->stats().dropped, 1u);
  EXPECT_FALSE(queue->try_put("late"));

  asio::io_context lane;
  Receiver receiver{queue, link, {}, false};
  asio::co_spawn(lane, take_once(receiver), asio::detached);
  lane.run();
  ASSERT_EQ(receiver.taken.size(), 3u);
  ASSERT_TRUE(receiver.taken[0].text);
  EXPECT_EQ(*receiver.taken[0].text, "reply");
  EXPECT_EQ(receiver.taken[1].message->topic, "o/a");
  EXPECT_EQ(receiver.taken[2].message->topic, "o/b");

  // Once the writer has ended nothing more is taken in.
  queue->close();
  EXPECT_FALSE(queue->try_put("after"));
  ASSERT_TRUE(publisher->publish(message("o/a", "4")).has_value());
  EXPECT_EQ(link->stats().dropped, 2u);
}

}  // namespace
}  // namespace corvane::websocket
