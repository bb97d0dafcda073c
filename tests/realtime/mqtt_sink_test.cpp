// The MQTT publish sink slot: nothing registered, the first registration kept.

#include <gtest/gtest.h>

#include "realtime/mqtt_sink.hpp"
#include "support.hpp"

namespace corvane::realtime {
namespace {

using testing::LogLines;
using testing::run;

class CountingSink : public MqttPublishSink {
 public:
  explicit CountingSink(std::size_t accepted) : accepted_(accepted) {}
  boost::asio::awaitable<std::size_t> publish(std::string org, std::vector<std::string> topics,
                                              std::string payload, std::uint8_t qos,
                                              bool retain) override {
    last = org + "|" + std::to_string(topics.size()) + "|" + payload + "|" +
           std::to_string(qos) + "|" + (retain ? "r" : "-");
    co_return std::min(accepted_, topics.size());
  }
  std::string last;

 private:
  std::size_t accepted_;
};

TEST(MqttPublishSink, DropsWithoutSinkThenKeepsTheFirst) {
  LogLines::get().clear();
  const std::vector<std::string> topics{"a", "b", "c"};
  EXPECT_EQ(run(publish_mqtt("o1", topics, "hi", 1, false)), 0u);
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
  EXPECT_EQ(run(publish_mqtt("o1", topics, "hi", 7, true)), 3u);
  EXPECT_EQ(first->last, "o1|3|hi|7|r");
  EXPECT_TRUE(second->last.empty());
}

}  // namespace
}  // namespace corvane::realtime
