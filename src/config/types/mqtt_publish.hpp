#pragma once
// Settings of the MQTT publish step: the `mqtt_publish` key of an action.

#include <cstdint>
#include <optional>

#include <boost/json/value.hpp>

#include "config/model/record.hpp"

namespace corvane::config {

// The fields after `topics` may be left out of the sequence form.
#define MQTT_PUBLISH_FIELDS(F)                                                                     \
  F(boost::json::value, topics,                                                                    \
    .doc("Topic or topics: a text, a list of texts or a template marker"))                         \
  F(std::optional<boost::json::value>, data, .none_when_short()                                    \
    .omit_when_absent().doc("The payload; the request or message body when absent"))               \
  F(std::optional<std::uint8_t>, qos, .none_when_short()                                           \
    .omit_when_absent().doc("MQTT quality of service: 0, 1 or 2; 0 when absent"))                  \
  F(std::optional<boost::json::value>, retain, .none_when_short()                                  \
    .omit_when_absent().doc("Whether the broker keeps the message as the topic's retained value"))
struct MqttPublish {
  CORVANE_RECORD_FIELDS(MQTT_PUBLISH_FIELDS)
  bool operator==(const MqttPublish&) const = default;
};

}  // namespace corvane::config
