/*
 * Runs one client frame through the interface its connection names and queues the reply. The route
 * is resolved first; a failed lookup becomes an error object in the reply, while a found route is
 * counted, run and timed. Both replies leave through the same outbound queue, whose put outcome
 * decides whether the connection goes on. The region label behind the counters is process-wide
 * state under a mutex.
 */
#include "websocket/dispatch.hpp"

#include <chrono>
#include <mutex>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "config/types/integration_config.hpp"
#include "core/json_write.hpp"
#include "telemetry/api_counter.hpp"
#include "runners/interface_run.hpp"
#include "websocket/admission.hpp"
#include "websocket/log_targets.hpp"
#include "websocket/org_config.hpp"
#include "websocket/outbound.hpp"

namespace corvane::websocket {

namespace {

struct RegionSlot {
  std::mutex mutex;
  std::optional<std::string> region;
};

RegionSlot& region_slot() {
  static RegionSlot slot;
  return slot;
}

std::uint64_t elapsed_ms(std::chrono::system_clock::time_point start) {
  const auto elapsed = std::chrono::system_clock::now() - start;
  // The system clock can be set back during a run; a negative difference cast to unsigned would
  // become a huge number, so it counts as 0.
  if (elapsed.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

}  // namespace

void set_node_region(std::string region) {
  auto& slot = region_slot();
  std::lock_guard lock(slot.mutex);
  // The first call wins: once "a" is set, a later call with "b" changes nothing.
  if (!slot.region) slot.region = std::move(region);
}

std::string node_region() {
  auto& slot = region_slot();
  std::lock_guard lock(slot.mutex);
  return slot.region.value_or("unknown");
}

boost::asio::awaitable<DispatchOutcome> dispatch_ws_frame(
    boost::json::value frame, const HandOver& handover, OutboundQueue& outbound,
    realtime::CloseSignal& close, std::shared_ptr<const runners::RunServices> services) {
  const auto started = std::chrono::system_clock::now();
  auto resolving = resolve_ws_route(handover.organization, handover.environment,
                                    handover.interface_name, handover.managed);
  auto route = co_await std::move(resolving);
  std::string reply;
  if (!route) {
    // The control plane's own text goes to the log; the connection is told the node's.
    reply = json::to_text(
        boost::json::value(boost::json::object{{"error", route.error().reported(kGatewayTarget)}}));
  } else {
    auto* counter = handover.api_counter.get();
    telemetry::ApiCounterLabels labels{
        handover.organization,
        route->config->cx_uuid.value_or("unknown"),
        handover.environment,
        handover.managed ? "managed" : "unmanaged",
        node_region(),
        "ws"};
    // Counted before the run starts, so the count does not depend on how the run ends. A frame
    // whose route was not found never gets here.
    if (counter != nullptr) telemetry::record_api_counter(*counter, "config_run", "count", labels);
    runners::RunRequest request;
    request.organization_uuid = handover.organization;
    request.environment = handover.environment;
    request.interface_name = route->interface_name;
    request.config = route->config;
    request.api_counter = handover.api_counter;
    request.input.method = "WS";
    request.input.path = handover.interface_name;
    request.input.body = std::move(frame);
    // Each frame's run is the connection client's, judged by the interface's network policy as
    // a request of that client is.
    if (handover.client) request.input.ip = *handover.client;
    if (handover.credential) {
      request.input.headers = boost::json::object{{"corvane-jwt", *handover.credential}};
    }
    auto running = runners::run_interface(std::move(request), std::move(services));
    auto result = co_await std::move(running);
    // The time covers the route lookup as well as the run, since the start was taken before both.
    const std::uint64_t ms = elapsed_ms(started);
    if (counter != nullptr) {
      telemetry::record_api_counter(*counter, "config_run", telemetry::latency_bin(ms), labels);
      telemetry::record_api_counter(*counter, "config_run", "ms", labels, ms);
    }
    // A run without data sends no frame at all, not even the text "null", and the connection goes
    // on.
    if (result.data.is_null()) co_return DispatchOutcome::GoOn;
    reply = json::to_text(result.data);
  }
  auto putting = outbound.put(std::move(reply), close);
  auto outcome = co_await std::move(putting);
  // A failed lookup does not end the connection by itself; a reply that could not be put does.
  co_return outcome == OutboundQueue::PutOutcome::Put ? DispatchOutcome::GoOn
                                                      : DispatchOutcome::EndConnection;
}

}  // namespace corvane::websocket
