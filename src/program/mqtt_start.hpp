#pragma once
// Starting the MQTT system of `server`: a detached task, with its wind-down run by the
// Ctrl-C thread before the process ends.

#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

namespace corvane::telemetry {
class ApiCounter;
}
namespace corvane::runners {
struct RunServices;
}

namespace corvane::program {

// `listen_address`: where the proxy's client listeners bind (the server's own address).
void start_mqtt_detached(boost::asio::any_io_executor executor,
                         std::shared_ptr<const runners::RunServices> services,
                         std::shared_ptr<telemetry::ApiCounter> counter,
                         std::string listen_address);

}  // namespace corvane::program
