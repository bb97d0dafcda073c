#include "realtime/mqtt_sink.hpp"

#include "core/log.hpp"
#include "realtime/set_once.hpp"

namespace corvane::realtime {

namespace {

constexpr std::string_view kTarget = "corvane_realtime::mqtt";

SetOnce<MqttPublishSink>& sink_slot() {
  static SetOnce<MqttPublishSink> slot;
  return slot;
}

}  // namespace

void register_mqtt_publish_sink(std::shared_ptr<MqttPublishSink> sink) {
  if (!sink_slot().set(std::move(sink))) {
    CORVANE_WARN(kTarget, "mqtt publish sink already registered; ignoring duplicate registration");
  }
}

boost::asio::awaitable<MqttPublishOutcome> publish_mqtt(std::string_view org,
                                                        const std::vector<std::string>& topics,
                                                        std::string_view payload,
                                                        std::uint8_t qos, bool retain,
                                                        std::chrono::milliseconds wait) {
  MqttPublishSink* sink = sink_slot().get();
  if (!sink) {
    CORVANE_DEBUG(kTarget,
                  "mqtt publish requested but no sink registered (MQTT not enabled in this "
                  "process)");
    co_return MqttPublishOutcome{};
  }
  auto op = sink->publish(std::string(org), topics, std::string(payload), qos, retain, wait);
  co_return co_await std::move(op);
}

}  // namespace corvane::realtime
