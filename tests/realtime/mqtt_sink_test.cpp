// The MQTT publish sink slot: nothing registered, the first registration kept.

#include <gtest/gtest.h>

#include "realtime/mqtt_sink.hpp"
#include "support.hpp"

namespace corvane::realtime {
namespace {

using testing::LogLines;
using testing::run;

// Keeps the arguments of its latest publish as one text and reports a delivered count capped by
// the number given at construction, so both the call and the sink that answered can be told apart.
class CountingSink : public MqttPublishSink {
 public:
  explicit CountingSink(std::size_t accepted) : accepted_(accepted) {}
  boost::asio::awaitable<MqttPublishOutcome> publish(std::string org,
                                                     std::vector<std::string> topics,
                                                     std::string payload, std::uint8_t qos,
                                                     bool retain,
                                                     std::chrono::milliseconds wait) override {
    last = org + "|" + std::to_string(topics.size()) + "|" + payload + "|" +
           std::to_string(qos) + "|" + (retain ? "r" : "-") + "|" + std::to_string(wait.count());
    // The cap is the smaller of the two numbers: with three topics, a sink built with 3 reports 3
    // and one built with 1 reports 1.
    co_return MqttPublishOutcome{std::min(accepted_, topics.size()), 0, {}};
  }
  std::string last;

 private:
  std::size_t accepted_;
};

TEST(MqttPublishSink, DropsWithoutSinkThenKeepsTheFirst) {
  LogLines::get().clear();
  const std::vector<std::string> topics{"a", "b", "c"};
  // Has to run before the registrations below, since it checks the answer of an empty slot: zero
  // delivered and one log line.
  EXPECT_EQ(run(publish_mqtt("o1", topics, "hi", 1, false)).delivered, 0u);
  EXPECT_EQ(LogLines::get()
                .events("mqtt publish requested but no sink registered (MQTT not enabled in this "
                        "process)")
                .size(),
            1u);

  auto first = std::make_shared<CountingSink>(3);
  auto second = std::make_shared<CountingSink>(1);
  register_mqtt_publish_sink(first);
  register_mqtt_publish_sink(second);
  EXPECT_EQ(
      LogLines::get().events("mqtt publish sink already registered; ignoring duplicate registration")
          .size(),
      1u);
  // The count 3 shows that the first sink answered; the second would give 1. The qos of 7 reaches
  // the sink unchanged.
  EXPECT_EQ(run(publish_mqtt("o1", topics, "hi", 7, true, std::chrono::milliseconds(250))).delivered,
            3u);
  EXPECT_EQ(first->last, "o1|3|hi|7|r|250");
  EXPECT_TRUE(second->last.empty());
}

}  // namespace
}  // namespace corvane::realtime
