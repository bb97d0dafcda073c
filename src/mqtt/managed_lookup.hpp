#pragma once
// The managed lookup of the configuration that serves an interface topic: the organization's
// enabled configurations with a revision for the environment ("production" or "staging"), read
// from the control plane; of those whose interface of that name has exactly that MQTT trigger,
// the first by configuration name (then by configuration id), made ready to run.

#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/json/fwd.hpp>

#include "mqtt_proxy/services.hpp"
#include "postgres/store_failure.hpp"

namespace corvane::mqtt {

// The matching row: the configuration's UUID, the organization's UUID and the stored document,
// as compact JSON text (what the cache keeps). Not served: "unsupported environment: ...",
// "Unable to find config"; else the control plane's failure.
boost::asio::awaitable<std::expected<std::string, postgres::LookupFailure>> find_mqtt_org_config_row(
    std::string organization, std::string environment, std::string interface_name,
    std::string trigger_name);

// The lookup made ready to run (markers resolved, plans compiled); a hosted variable of the
// configuration that the control plane could not give fails it with the control plane's failure.
boost::asio::awaitable<std::expected<mqtt_proxy::SubscriptionTarget, postgres::LookupFailure>>
load_mqtt_org_config(std::string organization, std::string environment,
                     std::string interface_name, std::string topic, std::string trigger_name);

// The same through the process-wide cache (5 s per organization, environment, interface and
// trigger); without the cache it is not served with the cache's error.
boost::asio::awaitable<std::expected<mqtt_proxy::SubscriptionTarget, postgres::LookupFailure>>
cached_mqtt_org_config(std::string organization, std::string environment,
                       std::string interface_name, std::string topic, std::string trigger_name);

}  // namespace corvane::mqtt
