/*
 * Carries out one command-line run from start to exit status. The interface is looked up first,
 * then the Ctrl-C handler, the databases and the run services are set up in that order, and the
 * run itself is awaited. Counters are recorded around the run, and its answer goes to stdout
 * unless the helpers here rule that out.
 */
#include "program/cli_run.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <utility>

#include "config/types/integration_config.hpp"
#include "config/types/interface.hpp"
#include "core/json_write.hpp"
#include "core/log.hpp"
#include "databases/registry.hpp"
#include "loading/config_registry.hpp"
#include "loading/interface_lookup.hpp"
#include "loading/left_out_report.hpp"
#include "program/arguments.hpp"
#include "program/connectors.hpp"
#include "program/seam_check.hpp"
#include "program/shutdown.hpp"
#include "runners/interface_run.hpp"

namespace corvane::program {

namespace {

constexpr const char* kArgumentsTarget = "corvane_agent::arguments";

}  // namespace

// The early return also protects the unsigned cast, where a negative difference would become a
// huge count. The division truncates: 1'999'999 ns gives 1 ms.
std::uint64_t elapsed_ms(std::int64_t start_ns, std::int64_t end_ns) {
  if (end_ns <= start_ns) return 0;
  return static_cast<std::uint64_t>(end_ns - start_ns) / 1'000'000;
}

// The result holds shared pointers of its own, so it stays usable after the local lookup is gone.
std::optional<FoundInterface> find_interface(const loading::ConfigRegistry& registry,
                                             std::string_view name) {
  const auto lookup = registry.lookup();
  const auto* held = lookup->find(loading::Trigger::Cli, name);
  if (held == nullptr) return std::nullopt;
  return FoundInterface{held->config(), held->interface};
}

// An interface with no silence setting counts as not silenced.
bool prints_answer(const config::Interface& interface, bool run_tests) {
  if (run_tests) return false;
  if (interface.silence.value_or(false)) return false;
  return interface.output != config::InterfaceOutput::Http;
}

// A run without a status counts as a success: nullopt and 399 give 0, 400 gives 1.
int cli_exit_status(std::optional<std::uint16_t> http_code) {
  return http_code && *http_code >= 400 ? 1 : 0;
}

boost::asio::awaitable<CommandResult> run_cli(const Arguments& arguments) {
  loading::LeftOutReport().report();
  const std::string name = arguments.interface.value_or("");
  auto found = find_interface(loading::config_registry(), name);
  if (!found) {
    // Nothing is contacted for a name that no configuration has.
    CORVANE_ERROR(kArgumentsTarget, "interface not found", {"interface", std::string_view(name)});
    co_return 1;
  }
  auto counter = std::make_shared<telemetry::ApiCounter>();
  // Installed before the databases connect, so that a failure here ends the command with nothing
  // opened.
  if (auto installed = install_ctrl_c_handler(CtrlCVariant::Cli); !installed) {
    co_return std::unexpected(installed.error());
  }
  // The configurations' databases open once, before the run; a failure is logged and its entry
  // connects on first use.
  auto connecting = databases::connect_interface_databases(RunMode::Cli);
  co_await std::move(connecting);

  const bool run_tests = arguments.run_tests.value_or(false);
  // A one-shot run starts neither the message cache nor the MQTT system: they belong to
  // `server`.
  auto services = make_run_services(RunMode::Cli);
  // Must be set before the services are moved into the run below.
  services->run_tests = run_tests;
  report_empty_seams(RunMode::Cli, *services, nullptr);

  // The run's samples: the cli key names the interface where the others name the region.
  const telemetry::ApiCounterLabels labels{
      "unknown", found->config->name, arguments.staging.value_or(false) ? "staging" : "production",
      "unmanaged", name, "cli"};
  const auto started = std::chrono::system_clock::now();
  // Counted before the run starts, so a run that ends in an exception is still counted, though
  // without the two latency samples below.
  telemetry::record_api_counter(*counter, "config_run", "count", labels);

  runners::RunRequest request;
  request.interface_name = name;
  request.config = found->config;
  // The counter is shared, not moved, because the latency samples are recorded on it after the
  // run.
  request.api_counter = counter;
  // The command line's run is the node's own: it has no client.
  request.input.caller = templates::RunCaller::Node;
  auto run = runners::run_interface(std::move(request), std::move(services));
  const runners::InterfaceResult result = co_await std::move(run);

  const std::uint64_t ms = elapsed_ms(
      std::chrono::duration_cast<std::chrono::nanoseconds>(started.time_since_epoch()).count(),
      std::chrono::duration_cast<std::chrono::nanoseconds>(
          std::chrono::system_clock::now().time_since_epoch())
          .count());
  // One run gives both its exact milliseconds as a value and one count in the bin for that time.
  telemetry::record_api_counter(*counter, "config_run", "ms", labels, ms);
  telemetry::record_api_counter(*counter, "config_run", latency_bin(ms), labels);

  if (prints_answer(*found->interface, run_tests)) {
    std::string text = json::to_text(result.data);
    text += '\n';
    // Written by length in a single call, newline included, then flushed so that the line does not
    // wait in the buffer.
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }
  co_return cli_exit_status(result.http_code);
}

}  // namespace corvane::program
