#pragma once
// The targets of the MQTT system's log events: the proxy's (broker, registry, proxy) and the
// system's own modules.

#include <string_view>

#include "mqtt_proxy/log_targets.hpp"

namespace corvane::mqtt {

using mqtt_proxy::kBrokerTarget;
using mqtt_proxy::kProxyTarget;
using mqtt_proxy::kRegistryTarget;
inline constexpr std::string_view kSystemTarget = "corvane_mqtt";
inline constexpr std::string_view kPublisherTarget = "corvane_mqtt::internal_publisher";
inline constexpr std::string_view kRetainedTarget = "corvane_mqtt::retained";
inline constexpr std::string_view kNamespacingTarget = "corvane_mqtt::namespacing";
inline constexpr std::string_view kUtilsTarget = "corvane_mqtt::utils";
inline constexpr std::string_view kOpsTarget = "corvane_mqtt::operational_utils";

}  // namespace corvane::mqtt
