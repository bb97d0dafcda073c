#pragma once
// The `server` command after start-up: the self-hosted HTTP server over the configuration
// registry and the interface runner, the directory watcher, and the metrics the runs record.

#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "program/run_command.hpp"

namespace corvane::http_server {
struct ServerOptions;
}
namespace corvane::runners {
class MetricsRecorder;
struct RunServices;
}  // namespace corvane::runners

namespace corvane::program {

struct Arguments;

// The runners' metrics seam over the process-wide metrics registry; while no registry is
// installed (metrics switched off) the samples are dropped.
std::shared_ptr<runners::MetricsRecorder> registry_metrics_recorder();

// The server's options from the command line and the environment, with the configuration
// registry, the readiness probe and the interface runner over `services` plugged in. Fails with a
// message when the port is out of range.
std::expected<http_server::ServerOptions, std::string> server_options(
    const Arguments& arguments, std::shared_ptr<const runners::RunServices> services);

// Starts the watcher of --config-dir and the server, then serves until the process ends (Ctrl-C
// ends it with status 0; a port that cannot be bound, or an open-file limit that leaves less than
// the node can serve with, with status 1).
boost::asio::awaitable<CommandResult> run_server(const Arguments& arguments);

}  // namespace corvane::program
