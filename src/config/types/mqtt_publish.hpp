#pragma once
// Settings of the MQTT publish step: the `mqtt_publish` key of an action.

#include <cstdint>
#include <optional>

#include <boost/json/value.hpp>

#include "config/model/record.hpp"

namespace corvane::config {

// The fields after `topics` may be left out of the sequence form.
#define MQTT_PUBLISH_FIELDS(F)                                                                     \
  F(boost::json::value, topics, )                                                                  \
  F(std::optional<boost::json::value>, data, .none_when_short()                                    \
    .omit_when_absent())                                                                           \
  F(std::optional<std::uint8_t>, qos, .none_when_short()                                           \
    .omit_when_absent())                                                                           \
  F(std::optional<boost::json::value>, retain, .none_when_short()                                  \
    .omit_when_absent())
struct MqttPublish {
  CORVANE_RECORD_FIELDS(MQTT_PUBLISH_FIELDS)
  bool operator==(const MqttPublish&) const = default;
};

}  // namespace corvane::config
