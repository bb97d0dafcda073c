#pragma once
// The ingest side of the MQTT system: the worker pool that drains the proxy's intake, one
// message at a time per worker, each owner (the publisher's organization, or the address of a
// client without credentials) with at most its permits of messages at work, and the PUBLISH
// workflow that turns one enriched message into one interface run.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "mqtt_proxy/ingest_intake.hpp"
#include "mqtt_proxy/services.hpp"

namespace corvane::telemetry {
class ApiCounter;
}
namespace corvane::runners {
struct RunServices;
}

namespace corvane::mqtt {

struct IngestContext {
  std::shared_ptr<telemetry::ApiCounter> counter;
  std::shared_ptr<const runners::RunServices> services;
  // The usage counters' region label.
  std::string region = "unknown";
};

// Creates the intake, hands it to the proxy and spawns the workers. A second start logs a
// warning and starts nothing. Returns the intake (the first one when started twice).
boost::asio::awaitable<std::shared_ptr<mqtt_proxy::IngestIntake>> start_ingest_pool(
    std::uint64_t workers, std::uint64_t intake_capacity, IngestContext context);

// The permits per owner: CX_MQTT_MAX_CONCURRENT_TASKS_PER_ORG, 64 when unset, unreadable or 0.
std::uint64_t org_task_limit();

// How many owners have messages queued or at work now.
std::size_t org_semaphore_count();

// One message end to end; failures are logged, never returned.
boost::asio::awaitable<void> process_publish(mqtt_proxy::IngestItem message,
                                             IngestContext context);

// Local mode: the first configuration (by configuration name) of the loaded ones with an
// interface of that name that has an MQTT trigger.
std::optional<mqtt_proxy::SubscriptionTarget> find_local_mqtt_config(
    const std::string& interface_name);

// Local mode: the names of the loaded MQTT interfaces that find_local_mqtt_config picks from a
// configuration where they are not marked public.
std::vector<std::string> local_private_mqtt_interfaces();

}  // namespace corvane::mqtt
