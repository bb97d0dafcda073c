#include "config/types/mqtt_publish.hpp"

namespace corvane::config {

CORVANE_RECORD_INFO(MqttPublish, MQTT_PUBLISH_FIELDS)

}  // namespace corvane::config
