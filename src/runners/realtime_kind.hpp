#pragma once
// The dispatch row of `ws_publish`: the value published to realtime channels of the run's
// organization on this node and forwarded to the mesh.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "runners/run_context.hpp"

namespace corvane::runners {

boost::asio::awaitable<void> run_ws_publish_kind(Attempt& attempt);

// The organization a run publishes under: its own, else the process's default, else "".
std::string publish_organization(const RunContext& run);

}  // namespace corvane::runners
