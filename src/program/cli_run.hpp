#pragma once
// The one-shot cli run: the interface named by --interface runs once with an empty request and
// its answer is printed as one line of compact JSON.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "telemetry/api_counter.hpp"
#include "program/run_command.hpp"

namespace corvane::config {
struct IntegrationConfig;
struct Interface;
}  // namespace corvane::config
namespace corvane::loading {
class ConfigRegistry;
}

namespace corvane::program {

struct Arguments;

// The latency bin of a run that took `ms` whole milliseconds; every bound is exclusive.
using telemetry::latency_bin;

// Whole milliseconds between two clock readings in nanoseconds since the epoch; a clock that went
// backwards gives 0, never a negative time.
std::uint64_t elapsed_ms(std::int64_t start_ns, std::int64_t end_ns);

struct FoundInterface {
  std::shared_ptr<const config::IntegrationConfig> config;
  std::shared_ptr<const config::Interface> interface;
};

// The interface of that name in the registry's lookup: of several configurations holding it, the
// first by name, then by path, as every other trigger picks.
std::optional<FoundInterface> find_interface(const loading::ConfigRegistry& registry,
                                             std::string_view name);

// Whether the answer is printed: not with --run-tests (the runner prints the test line), not for
// a silenced interface and not for one whose output is "http".
bool prints_answer(const config::Interface& interface, bool run_tests);

// The exit status after a run: 1 when the run answered with an error status (400 and above), so
// that scripts never mistake a failed run for a success; else 0.
int cli_exit_status(std::optional<std::uint16_t> http_code);

// Runs the interface of `arguments.interface`; an unknown name logs "interface not found" and
// gives status 1.
boost::asio::awaitable<CommandResult> run_cli(const Arguments& arguments);

}  // namespace corvane::program
