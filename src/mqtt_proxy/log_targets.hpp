#pragma once
// The targets of the MQTT proxy's log events, one per module of the MQTT component.

#include <string_view>

namespace corvane::mqtt_proxy {

inline constexpr std::string_view kProxyTarget = "corvane_mqtt::mqtt_proxy";
inline constexpr std::string_view kRegistryTarget = "corvane_mqtt::mqtt_connection_manager";
inline constexpr std::string_view kAuthzTarget = "corvane_mqtt::subscribe_authz";
inline constexpr std::string_view kBrokerTarget = "corvane_mqtt::mqtt_broker";

}  // namespace corvane::mqtt_proxy
