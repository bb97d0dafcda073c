#pragma once
// Ending proxied connections from outside their own handler: one connection through its control
// handle, the periodic expiry pass, and all connections of an organization. Nothing here touches
// a socket: the connection's tasks react to the force-close notification, the graceful-shutdown
// signal and the abort, and take the connection down.

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "mqtt_proxy/registry.hpp"

namespace corvane::mqtt_proxy {

// Wakes both copy directions (force close), sends the graceful-shutdown signal and aborts the
// runner task (each at most once: the slots are emptied), then waits until the runner has ended,
// 100 ms at the most.
boost::asio::awaitable<void> force_terminate_connection(std::shared_ptr<ConnectionControl> control);

// force_terminate_connection with events naming the connection. Neither unregisters the record
// nor touches shutdown_senders: callers do.
boost::asio::awaitable<void> terminate_connection(ConnectionRef record);

// Terminates and removes (registry and shutdown_senders) every expired connection; answers how
// many it handled.
boost::asio::awaitable<std::uint64_t> cleanup_expired_connections();

// The proxy's expiry task: a pass at once and then every CX_MQTT_CLEANUP_INTERVAL_SECS (0 counts
// as 1 s) until `shutdown` completes.
boost::asio::awaitable<void> run_connection_expiry(SignalWait shutdown);

// Terminates every connection of the organization side by side, removes its entry and its
// shutdown keys; answers how many connections it terminated.
boost::asio::awaitable<std::uint64_t> disconnect_organization(std::string organization_uuid);

}  // namespace corvane::mqtt_proxy
