// The router on its own: topic rules, fan-out, retained messages, subscription options, shared
// groups, bounded queues and link lifetimes.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/timeout.hpp"
#include "realtime/router.hpp"
#include "realtime/topics.hpp"
#include "support.hpp"

namespace corvane::realtime {
namespace {

using testing::runtime;

// The payload sits behind a shared pointer to a constant string, so copies of a message share one
// text.
Message message(std::string topic, std::string payload, std::uint8_t qos = 0,
                bool retain = false) {
  return Message{std::move(topic), std::make_shared<const std::string>(std::move(payload)), qos,
                 retain, nullptr};
}

// The link is dereferenced even after a failed expectation, so this helper is for opens that must
// succeed; a test of a refusal calls open_link itself.
std::shared_ptr<Link> open(Router& router, std::string id = "c") {
  auto link = router.open_link(std::move(id));
  EXPECT_TRUE(link.has_value()) << (link ? "" : link.error());
  return *link;
}

// Takes everything queued on the link, so it also serves to empty a queue between two steps.
std::vector<std::string> topics_of(Link& link) {
  std::vector<std::string> out;
  while (auto d = link.try_receive()) out.push_back(d->message->topic);
  return out;
}

TEST(TopicRules, FiltersAndNames) {
  struct Case {
    std::string_view text;
    bool name_ok;
    bool filter_ok;
  };
  // Wildcards are allowed in filters but not in names, and each must fill a whole level, with "#"
  // last. Empty levels are fine, an empty text is not. The case with a NUL passes its length, as a
  // plain literal would be cut at the NUL.
  const Case cases[] = {
      {"a/b", true, true},          {"a//b", true, true},        {"/", true, true},
      {"a/+", false, true},         {"+/+/#", false, true},      {"#", false, true},
      {"a/#/b", false, false},      {"a/b#", false, false},      {"a+/b", false, false},
      {"", false, false},           {std::string_view("a\0b", 3), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_topic_name(c.text).has_value(), c.name_ok) << c.text;
    EXPECT_EQ(check_topic_filter(c.text).has_value(), c.filter_ok) << c.text;
  }
  // One byte more than 65535, the longest string that MQTT's two-byte length can describe.
  EXPECT_FALSE(check_topic_name(std::string(65536, 'a')).has_value());
  // A lone 0xff byte is not valid UTF-8.
  EXPECT_FALSE(check_topic_name("\xff").has_value());
}

TEST(TopicRules, Matching) {
  struct Case {
    std::string_view filter, topic;
    bool matches;
  };
  // "+" stands for exactly one level, which may be empty: "a/+" matches "a/" but not "a". "#" also
  // covers its parent, so "a/#" matches "a". A wildcard in the first level does not match a topic
  // starting with "$"; naming "$SYS" does.
  const Case cases[] = {
      {"a/b", "a/b", true},      {"a/b", "a/c", false},      {"a/+", "a/b", true},
      {"a/+", "a/b/c", false},   {"a/+", "a", false},        {"a/+", "a/", true},
      {"a/#", "a", true},        {"a/#", "a/b/c", true},     {"#", "a/b", true},
      {"+/b", "/b", true},       {"+", "$SYS", false},       {"#", "$SYS/x", false},
      {"$SYS/#", "$SYS/x", true}, {"a/+/c", "a/b/c", true},  {"a/b/c", "a/b", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(topic_matches(c.filter, c.topic), c.matches) << c.filter << " ~ " << c.topic;
}

TEST(TopicRules, OrganizationKeysAndShares) {
  // The key becomes the first level of a topic, so a slash would shift the split between
  // organization and channel, and a wildcard would reach other organizations.
  const std::string_view unsafe[] = {"+", "#", "a/b", std::string_view("a\0", 2)};
  for (auto bad : unsafe) EXPECT_FALSE(valid_organization_key(bad)) << bad;
  EXPECT_TRUE(valid_organization_key("3f1c2d9e-0000-4000-8000-000000000001"));
  EXPECT_TRUE(valid_organization_key(""));
  auto shared = parse_shared_filter("$share/g1/a/+");
  // The outer result tells whether the text parsed, the inner one whether it is a shared filter.
  ASSERT_TRUE(shared && *shared);
  EXPECT_EQ((*shared)->group, "g1");
  EXPECT_EQ((*shared)->filter, "a/+");
  // A group name may not hold a wildcard, and a group without a filter after it is an error.
  EXPECT_FALSE(parse_shared_filter("$share/g+/a").has_value());
  EXPECT_FALSE(parse_shared_filter("$share/g").has_value());
  // The split is at the first slash, so the channel keeps its own: "o1/a/b" gives "o1" and "a/b".
  EXPECT_EQ(split_channel_topic("o1/a/b").org, "o1");
  EXPECT_EQ(split_channel_topic("o1/a/b").channel, "a/b");
}

TEST(Router, RoutesToEveryMatchingLinkOnce) {
  auto router = Router::create();
  auto publisher = open(*router, "p");
  auto exact = open(*router), wild = open(*router), both = open(*router), other = open(*router);
  ASSERT_TRUE(exact->subscribe("o1/orders").has_value());
  ASSERT_TRUE(wild->subscribe("o1/+").has_value());
  ASSERT_TRUE(both->subscribe("o1/orders", {.max_qos = 0}).has_value());
  ASSERT_TRUE(both->subscribe("o1/#", {.max_qos = 2, .subscription_id = 7}).has_value());
  ASSERT_TRUE(other->subscribe("o2/orders").has_value());

  auto sent = publisher->publish(message("o1/orders", "{\"n\":1}", 1));
  ASSERT_TRUE(sent.has_value());
  // Counts links, not subscriptions: exact, wild and both make 3, although both matches through
  // two filters.
  EXPECT_EQ(sent->delivered, 3u);
  EXPECT_EQ(topics_of(*exact), std::vector<std::string>{"o1/orders"});
  EXPECT_EQ(topics_of(*wild), std::vector<std::string>{"o1/orders"});
  EXPECT_TRUE(topics_of(*other).empty());
  // Overlapping subscriptions of one link give one delivery with the best grant.
  auto delivery = both->try_receive();
  ASSERT_TRUE(delivery);
  // The grants are 0 and 2; the better one, 2, is then capped by the published qos of 1. The
  // identifier list holds just 7, as the other subscription has none.
  EXPECT_EQ(delivery->qos, 1);
  EXPECT_EQ(delivery->subscription_ids, std::vector<std::uint32_t>{7});
  EXPECT_FALSE(both->try_receive());

  // A publisher's messages arrive in publish order.
  for (int i = 0; i < 5; ++i) publisher->publish(message("o1/orders", std::to_string(i)));
  std::vector<std::string> payloads;
  while (auto d = exact->try_receive()) payloads.push_back(*d->message->payload);
  EXPECT_EQ(payloads, (std::vector<std::string>{"0", "1", "2", "3", "4"}));

  // Publishing needs a concrete topic and a qos from 0 to 2, so a wildcard and a qos of 3 are both
  // refused.
  EXPECT_FALSE(publisher->publish(message("o1/+", "x")).has_value());
  EXPECT_FALSE(publisher->publish(message("o1/a", "x", 3)).has_value());
}

TEST(Router, RetainedMessagesReachLaterSubscriptions) {
  auto router = Router::create();
  auto publisher = open(*router, "p");
  publisher->publish(message("o1/a", "old", 1, true));
  publisher->publish(message("o1/a", "new", 1, true));
  publisher->publish(message("o1/b/c", "deep", 0, true));
  publisher->publish(message("o2/a", "elsewhere", 0, true));
  // Four publishes leave three messages, because the second one on "o1/a" replaces the first.
  EXPECT_EQ(router->retained_count(), 3u);

  auto exact = open(*router);
  auto outcome = exact->subscribe("o1/a", {.max_qos = 0});
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->retained_sent, 1u);
  auto d = exact->try_receive();
  ASSERT_TRUE(d);
  EXPECT_EQ(*d->message->payload, "new");
  EXPECT_TRUE(d->retain);
  // The message was stored with qos 1 and is lowered to the subscription's maximum of 0.
  EXPECT_EQ(d->qos, 0);

  auto wild = open(*router);
  ASSERT_TRUE(wild->subscribe("o1/#").has_value());
  auto topics = topics_of(*wild);
  std::sort(topics.begin(), topics.end());
  EXPECT_EQ(topics, (std::vector<std::string>{"o1/a", "o1/b/c"}));

  // Retain handling: 1 sends only for a new subscription, 2 never; shared groups never.
  auto handled = open(*router);
  EXPECT_EQ(handled->subscribe("o1/a", {.retain_handling = RetainHandling::SendIfNew})
                ->retained_sent, 1u);
  // The same filter on the same link is no longer new, so the stored message is not sent again.
  EXPECT_EQ(handled->subscribe("o1/a", {.retain_handling = RetainHandling::SendIfNew})
                ->retained_sent, 0u);
  EXPECT_EQ(handled->subscribe("o1/+", {.retain_handling = RetainHandling::DoNotSend})
                ->retained_sent, 0u);
  EXPECT_EQ(handled->subscribe("$share/g/o1/a")->retained_sent, 0u);

  // Live messages lose the retain flag unless the subscription keeps it; an empty retained
  // payload clears the topic.
  auto keeper = open(*router);
  // Skips the stored message, so the first delivery this link reads is the live one below.
  keeper->subscribe("o1/a", {.retain_as_published = true, .retain_handling = RetainHandling::DoNotSend});
  topics_of(*exact);
  // The clearing message is itself delivered to current subscribers, and the stored "new" is gone
  // afterwards.
  publisher->publish(message("o1/a", "", 0, true));
  EXPECT_FALSE(exact->try_receive()->retain);
  EXPECT_TRUE(keeper->try_receive()->retain);
  EXPECT_EQ(router->retained("o1/a"), nullptr);
}

TEST(Router, NoLocalAndSharedGroups) {
  auto router = Router::create();
  auto self = open(*router, "self");
  ASSERT_TRUE(self->subscribe("t/x", {.no_local = true}).has_value());
  // No-local cannot be combined with a shared group; the subscription is refused rather than the
  // option ignored.
  EXPECT_FALSE(self->subscribe("$share/g/t/x", {.no_local = true}).has_value());
  self->publish(message("t/x", "mine"));
  EXPECT_FALSE(self->try_receive());

  auto a = open(*router, "a"), b = open(*router, "b");
  ASSERT_TRUE(a->subscribe("$share/g/t/+").has_value());
  ASSERT_TRUE(b->subscribe("$share/g/t/+").has_value());
  // Each message goes to one member of the group, and the members share evenly: four messages give
  // two each.
  for (int i = 0; i < 4; ++i) self->publish(message("t/x", std::to_string(i)));
  EXPECT_EQ(topics_of(*a).size(), 2u);
  EXPECT_EQ(topics_of(*b).size(), 2u);
  EXPECT_TRUE(b->unsubscribe("$share/g/t/+"));
  EXPECT_FALSE(b->unsubscribe("$share/g/t/+"));
  // With b gone from the group, a is the remaining member and gets the message.
  self->publish(message("t/x", "only a"));
  EXPECT_EQ(topics_of(*a).size(), 1u);
  EXPECT_TRUE(topics_of(*b).empty());
}

TEST(Router, QueuesAreBoundedInPacketsAndBytes) {
  auto router = Router::create({.max_links = 10, .link_queue_packets = 3, .link_queue_bytes = 100});
  auto publisher = open(*router, "p");
  auto slow = open(*router);
  slow->subscribe("t");
  // Five messages meet a limit of three packets: three stay queued and two count as dropped. The
  // test does not fix which ones.
  for (int i = 0; i < 5; ++i) publisher->publish(message("t", "x"));
  auto stats = slow->stats();
  EXPECT_EQ(stats.queued_packets, 3u);
  EXPECT_EQ(stats.dropped, 2u);
  // Empties the queue, so the next drop can come from the byte limit alone.
  topics_of(*slow);

  // 200 bytes exceed the limit of 100 even in an empty queue, so the message is dropped and no
  // bytes stay counted.
  auto sent = publisher->publish(message("t", std::string(200, 'b')));
  EXPECT_EQ(sent->dropped, 1u);
  EXPECT_EQ(slow->stats().queued_bytes, 0u);

  // Limits given at opening replace the router's for this link: 200 bytes fit into 1000. The slow
  // link still drops the message, hence one delivery.
  auto roomy = router->open_link("r", {.packets = 10, .bytes = 1000});
  (*roomy)->subscribe("t");
  EXPECT_EQ(publisher->publish(message("t", std::string(200, 'b')))->delivered, 1u);
}

TEST(Router, LinkCapacityAndDisconnect) {
  auto router = Router::create({.max_links = 2});
  auto a = open(*router, "a");
  auto b = open(*router, "b");
  auto refused = router->open_link("c");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "router link capacity reached (2 links)");

  b->subscribe("t");
  // Queued on b before the disconnect, which discards it: the receive below finds nothing.
  a->publish(message("t", "queued"));
  b->disconnect();
  EXPECT_FALSE(b->connected());
  EXPECT_FALSE(b->try_receive());
  EXPECT_EQ(router->link_count(), 1u);
  EXPECT_FALSE(b->subscribe("t").has_value());
  // The disconnect freed a place, so the open refused earlier now succeeds.
  EXPECT_TRUE(router->open_link("c").has_value());
  EXPECT_EQ(a->publish(message("t", "nobody"))->delivered, 0u);
}

TEST(Router, ReceiveWaitsForTheNextDeliveryAndEndsOnDisconnect) {
  auto router = Router::create();
  auto publisher = open(*router, "p");
  auto consumer = open(*router);
  consumer->subscribe("t");
  // The receive runs on the runtime while this thread goes on to publish; the future brings the
  // delivery back.
  auto waiting = boost::asio::co_spawn(runtime().io_context(), consumer->receive(),
                                       boost::asio::use_future);
  // Gives the receive time to start waiting, so the publish wakes a pending wait rather than
  // filling the queue first.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  publisher->publish(message("t", "hello"));
  auto first = waiting.get();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first->message->payload, "hello");

  // A cancelled wait leaves the link as it was: the next receive gets the next message.
  auto cancelled = testing::run(core::with_timeout(consumer->receive(), std::chrono::milliseconds(30)));
  EXPECT_FALSE(cancelled.has_value());
  publisher->publish(message("t", "after"));
  auto after = testing::run(core::with_timeout(consumer->receive(), std::chrono::seconds(30)));
  // The outer value says the receive finished in time, the inner one that it returned a delivery
  // and not the end of the link.
  ASSERT_TRUE(after && *after);
  EXPECT_EQ(*(*after)->message->payload, "after");

  auto ended = boost::asio::co_spawn(runtime().io_context(), consumer->receive(),
                                     boost::asio::use_future);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Disconnecting wakes the pending receive, which returns empty instead of waiting on.
  consumer->disconnect();
  EXPECT_FALSE(ended.get().has_value());
}

}  // namespace
}  // namespace corvane::realtime
