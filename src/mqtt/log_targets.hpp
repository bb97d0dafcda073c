#pragma once
// The targets of the MQTT system's log events, one per module.

#include <string_view>

namespace corvane::mqtt {

inline constexpr std::string_view kSystemTarget = "corvane_mqtt";
inline constexpr std::string_view kBrokerTarget = "corvane_mqtt::mqtt_broker";
inline constexpr std::string_view kPublisherTarget = "corvane_mqtt::internal_publisher";
inline constexpr std::string_view kRetainedTarget = "corvane_mqtt::retained";
inline constexpr std::string_view kNamespacingTarget = "corvane_mqtt::namespacing";
inline constexpr std::string_view kUtilsTarget = "corvane_mqtt::utils";

}  // namespace corvane::mqtt
