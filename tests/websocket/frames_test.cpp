// The live frame made from a router delivery: the channel without the organization's prefix and
// the payload as JSON, else as text.

#include <gtest/gtest.h>

#include <memory>

#include <boost/json.hpp>

#include "realtime/router.hpp"
#include "websocket/connection.hpp"

namespace corvane::websocket {
namespace {

std::string frame_of(std::string topic, std::string payload, std::string_view org) {
  realtime::Delivery delivery;
  auto message = std::make_shared<realtime::Message>();
  message->topic = std::move(topic);
  message->payload = std::make_shared<const std::string>(std::move(payload));
  delivery.message = message;
  return live_message_frame(delivery, org);
}

TEST(LiveFrame, ChannelLosesTheOrganizationAndPayloadsStayJsonOrText) {
  struct Case {
    std::string topic, payload, frame;
  };
  const Case cases[] = {
      {"org/news", R"({"a":1})", R"({"cx_channel":"news","data":{"a":1}})"},
      {"org/a/b", "42", R"({"cx_channel":"a/b","data":42})"},
      {"org/news", "not json", R"({"cx_channel":"news","data":"not json"})"},
      {"org/news", "", R"({"cx_channel":"news","data":""})"},
      {"org/news", "caf\xe9", R"({"cx_channel":"news","data":"caf\ufffd"})"},
      {"other/news", "1", R"({"cx_channel":"other/news","data":1})"},
      {"organization/news", "1", R"({"cx_channel":"organization/news","data":1})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(boost::json::parse(frame_of(c.topic, c.payload, "org")), boost::json::parse(c.frame))
        << c.topic << " " << c.payload;
  }
}

// A message's frame is made once and shared by the connections of its organization; a receiver
// whose organization gives another channel name gets its own frame, never the shared one.
TEST(LiveFrame, SharedOnlyWithinTheOrganization) {
  auto message = std::make_shared<realtime::Message>();
  message->topic = "org/news";
  message->payload = std::make_shared<const std::string>("1");
  const realtime::SharedMessage shared = message;
  auto first = live_frame(shared, "org");
  auto other = live_frame(shared, "other");
  auto again = live_frame(shared, "org");
  EXPECT_EQ(*first, R"({"cx_channel":"news","data":1})");
  EXPECT_EQ(*other, R"({"cx_channel":"org/news","data":1})");
  EXPECT_EQ(first, again);
}

}  // namespace
}  // namespace corvane::websocket
