#pragma once
// A text frame that is no session message runs the route's interface with the frame as its
// body; the run's body goes back as one text frame, and the run is counted in the request
// counter under "config_run" with the origin "ws".

#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/json/fwd.hpp>

namespace corvane::realtime {
class CloseSignal;
}
namespace corvane::runners {
struct RunServices;
}

namespace corvane::websocket {

struct HandOver;
class OutboundQueue;

enum class DispatchOutcome { GoOn, EndConnection };

// The node's region label of the counters; "unknown" until the managed start-up sets it.
void set_node_region(std::string region);
std::string node_region();

boost::asio::awaitable<DispatchOutcome> dispatch_ws_frame(
    boost::json::value frame, const HandOver& handover, OutboundQueue& outbound,
    realtime::CloseSignal& close, std::shared_ptr<const runners::RunServices> services);

}  // namespace corvane::websocket
