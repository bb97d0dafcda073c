#pragma once
// The dispatch row of `ws_publish`: the value published to realtime channels of the run's
// realtime organization (below) on this node and forwarded to the mesh.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "runners/run_context.hpp"

namespace corvane::runners {

boost::asio::awaitable<void> run_ws_publish_kind(Attempt& attempt);
// The dispatch row of `mqtt_publish`: the payload published to MQTT topics through the MQTT sink
// and forwarded to the mesh.
boost::asio::awaitable<void> run_mqtt_publish_kind(Attempt& attempt);

// The organization whose realtime channels a run publishes to (`ws_publish`, a stream's
// channel). A managed node keeps each organization's channels apart: the run's own. A
// self-hosted node has one, whatever started the run (a route, a schedule, an MQTT message of
// any client, a WebSocket frame, `corvane cli`), as its state has: the process's default (the
// logged-in account's), else the nil UUID.
std::string realtime_organization(const RunContext& run);

// The organization an MQTT publish goes under: the run's own, else the process's default, else "".
std::string publish_organization(const RunContext& run);

}  // namespace corvane::runners
