// The recognition rule of session messages and the channel lists it reads.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "websocket/session.hpp"

namespace corvane::websocket {
namespace {

boost::json::value parse(std::string_view text) { return boost::json::parse(text); }

std::string kind_of(const std::optional<SessionMessage>& message) {
  if (!message) return "none";
  static const char* names[] = {"subscribe",      "unsubscribe",  "publish",  "presence_enter",
                                "presence_leave", "presence_get", "malformed"};
  return names[message->index()];
}

// A frame whose deciding key is a session message's is never run as a frame of the interface:
// missing or mistyped fields are answered with a text naming what the message needs.
TEST(Recognition, AMalformedSessionMessageSaysWhatItNeeds) {
  struct Case {
    std::string_view frame;
    std::string_view error;
  };
  const Case cases[] = {
      {R"({"cx_subscribe":7})", "cx_subscribe needs a channel or a list of channels"},
      {R"({"cx_subscribe":{"channels":["a"]}})",
       "cx_subscribe needs a channel or a list of channels"},
      {R"({"cx_unsubscribe":null})", "cx_unsubscribe needs a channel or a list of channels"},
      {R"({"cx_publish":{"data":1}})", "cx_publish needs channels"},
      {R"({"cx_publish":{"channels":5,"data":1}})", "cx_publish needs channels"},
      {R"({"cx_publish":[]})", "cx_publish needs channels"},
      {R"({"cx_presence_enter":{"id":"u"}})", "cx_presence_enter needs a channel and an id"},
      {R"({"cx_presence_enter":{"channel":"c","id":7}})",
       "cx_presence_enter needs a channel and an id"},
      {R"({"cx_presence_enter":"c"})", "cx_presence_enter needs a channel and an id"},
      {R"({"cx_presence_leave":{}})", "cx_presence_leave needs a channel"},
      {R"({"cx_presence_get":{"channel":["c"]}})", "cx_presence_get needs a channel"},
  };
  for (const auto& c : cases) {
    const auto message = recognize_session_message(parse(c.frame));
    const auto* malformed = message ? std::get_if<MalformedMessage>(&*message) : nullptr;
    ASSERT_NE(malformed, nullptr) << c.frame;
    EXPECT_EQ(malformed->error, c.error) << c.frame;
  }
}

TEST(Recognition, TheFirstKeyOfTheListDecides) {
  struct Case {
    std::string_view frame;
    std::string_view kind;
  };
  const Case cases[] = {
      {R"({"cx_subscribe":"a"})", "subscribe"},
      {R"({"cx_subscribe":[]})", "subscribe"},
      {R"({"cx_subscribe":7})", "malformed"},
      {R"({"cx_publish":{"channels":"a"},"cx_subscribe":"b"})", "subscribe"},
      {R"({"cx_unsubscribe":["a"]})", "unsubscribe"},
      {R"({"cx_publish":{"channels":["a"],"data":1}})", "publish"},
      {R"({"cx_publish":{"channels":[]}})", "malformed"},
      {R"({"cx_publish":"a"})", "malformed"},
      {R"({"cx_publish":{"channels":[1,2]}})", "malformed"},
      {R"({"cx_presence_enter":{"channel":"c","id":"u"}})", "presence_enter"},
      {R"({"cx_presence_enter":{"channel":"c"}})", "malformed"},
      {R"({"cx_presence_enter":{"channel":"","id":"u"}})", "malformed"},
      {R"({"cx_presence_leave":{"channel":""}})", "presence_leave"},
      {R"({"cx_presence_leave":{"channel":1}})", "malformed"},
      {R"({"cx_presence_get":{"channel":"c"}})", "presence_get"},
      {R"({"hello":"world"})", "none"},
      {R"([{"cx_subscribe":"a"}])", "none"},
      {R"("cx_subscribe")", "none"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kind_of(recognize_session_message(parse(c.frame))), c.kind) << c.frame;
  }
}

TEST(Recognition, ReadsChannelsHistoryDataAndRetain) {
  auto sub = recognize_session_message(parse(R"({"cx_subscribe":["a",1,"b","a"],"history":5})"));
  ASSERT_TRUE(sub);
  const auto& s = std::get<SubscribeMessage>(*sub);
  EXPECT_EQ(s.channels, (std::vector<std::string>{"a", "b", "a"}));
  EXPECT_EQ(s.history, 5u);
  for (std::string_view history : {"-1", "2.5", "\"3\"", "null"}) {
    auto m = recognize_session_message(
        parse(std::string(R"({"cx_subscribe":"a","history":)") + std::string(history) + "}"));
    EXPECT_EQ(std::get<SubscribeMessage>(*m).history, 0u) << history;
  }

  auto pub = recognize_session_message(parse(R"({"cx_publish":{"channels":"a"}})"));
  const auto& p = std::get<PublishMessage>(*pub);
  EXPECT_EQ(p.channels, std::vector<std::string>{"a"});
  EXPECT_TRUE(p.data.is_null());
  EXPECT_FALSE(p.retain);
  auto retained =
      recognize_session_message(parse(R"({"cx_publish":{"channels":["a"],"data":{"x":1},"retain":true}})"));
  EXPECT_TRUE(std::get<PublishMessage>(*retained).retain);
  EXPECT_EQ(std::get<PublishMessage>(*retained).data, parse(R"({"x":1})"));
  auto truthy = recognize_session_message(parse(R"({"cx_publish":{"channels":["a"],"retain":1}})"));
  EXPECT_FALSE(std::get<PublishMessage>(*truthy).retain);

  auto enter = recognize_session_message(
      parse(R"({"cx_presence_enter":{"channel":"room","id":"ada","state":{"typing":true}}})"));
  const auto& e = std::get<PresenceEnterMessage>(*enter);
  EXPECT_EQ(e.channel, "room");
  EXPECT_EQ(e.member.id, "ada");
  EXPECT_EQ(e.member.state, parse(R"({"typing":true})"));
}

}  // namespace
}  // namespace corvane::websocket
