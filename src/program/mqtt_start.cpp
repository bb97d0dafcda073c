/*
 * Hooks the MQTT system's wind-down into process shutdown, then launches the system on the
 * caller's executor.
 */
#include "program/mqtt_start.hpp"

#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "mqtt/system.hpp"
#include "program/shutdown.hpp"

namespace corvane::program {

namespace {
// The wind-down's own steps are bounded (a few seconds at the most, with retained writes).
constexpr auto kWindDownBound = std::chrono::seconds(5);
}  // namespace

void start_mqtt_detached(boost::asio::any_io_executor executor,
                         std::shared_ptr<const runners::RunServices> services,
                         std::shared_ptr<telemetry::ApiCounter> counter,
                         std::string listen_address) {
  // Registered before the launch, so the task cannot start without its wind-down in place; the
  // wait is given five seconds.
  add_ctrl_c_wind_down([] { mqtt::request_mqtt_shutdown_and_wait(kWindDownBound); });
  // The call returns without waiting, and `detached` discards the task's result and any exception,
  // so the caller learns nothing of a failed start.
  boost::asio::co_spawn(executor,
                        mqtt::start_self_hosted_mqtt_system(std::move(services), std::move(counter),
                                                            std::move(listen_address)),
                        boost::asio::detached);
}

}  // namespace corvane::program
