#pragma once
// The dispatch row of `ws_publish`: the value published to realtime channels of the run's
// organization (`run_organization`: its own, else the process's default, else the nil UUID) on
// this node and forwarded to the mesh.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "runners/run_context.hpp"

namespace corvane::runners {

boost::asio::awaitable<void> run_ws_publish_kind(Attempt& attempt);
// The dispatch row of `mqtt_publish`: the payload published to MQTT topics through the MQTT sink
// and forwarded to the mesh.
boost::asio::awaitable<void> run_mqtt_publish_kind(Attempt& attempt);

// The organization an MQTT publish goes under: the run's own, else the process's default, else "".
std::string publish_organization(const RunContext& run);

}  // namespace corvane::runners
