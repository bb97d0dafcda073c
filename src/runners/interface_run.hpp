#pragma once
// One run of one interface end to end: identity, lookup of the interface, network policies,
// the action runner, the answer with its envelope and status, the `--run-tests` line, request
// metrics, run-log rows and the configuration's error handler.

#include <any>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "plan/road.hpp"
#include "runners/deferred_run.hpp"
#include "runners/run_context.hpp"
#include "records/interface_result.hpp"
#include "templates/run_scope.hpp"

namespace corvane::telemetry {
class ApiCounter;
}  // namespace corvane::telemetry

namespace corvane::runners {

// Start and end times are whole milliseconds since the Unix epoch.
using InterfaceResult = records::InterfaceResult;

// One interface run asked for: its scope (configuration, interface, environment, input) and how
// the caller runs it.
struct RunRequest : templates::RunScope {
  std::string organization_uuid;
  // The trace context of an enclosing run, for nested runs.
  std::optional<telemetry::SpanContext> parent_trace_context;
  // The caller's current trace context (a server request's span): the run's span is its child
  // but keeps the name of a run of its own.
  std::optional<telemetry::SpanContext> current_trace_context;
  SharedRecords outer_records;
  // The calling server's request counter; handed on, never read here.
  std::shared_ptr<telemetry::ApiCounter> api_counter;
  // The caller writes a finished body text (`InterfaceResult::raw_body`) as the reply, so a fast
  // run may splice database rows into one instead of building the answer's data.
  bool accepts_finished_body = false;
  // When the request came in, as the caller read it; none: the run reads the clock.
  std::optional<std::chrono::system_clock::time_point> started;

  // The run's road as the caller chose it (the HTTP handler, the roads it tried taken out); none:
  // the run chooses it. A resumed run always chooses its own.
  std::optional<plan::RoadChoice> road;
  // Where the run notes the ids it adds to `seen` sets (a detached run's, given back when it is
  // cut); none: nothing is noted.
  std::shared_ptr<RunMarks> marks;
};

boost::asio::awaitable<InterfaceResult> run_interface(RunRequest request,
                                                      std::shared_ptr<const RunServices> services);

// Continues a suspended run from its saved per-action states.
boost::asio::awaitable<InterfaceResult> resume_interface_run(
    RunRequest request, std::vector<DeferredAction> saved_actions,
    std::shared_ptr<const RunServices> services);

// At the end of a run's answer, before its log rows and error handler: when a trace window of the
// run's configuration grants a slot, the run's record goes into the process's message cache under
// the configuration's capture key (nothing without the cache or without the organization's UUID).
// Runs refused by a network policy or ended by a clock error record nothing.
void capture_traced_run(const config::IntegrationConfig& config,
                        const std::optional<Uuid>& organization, const InterfaceResult& result);

// The rows of `corvane_logs` for a finished run, one per matching `logs` entry.
boost::asio::awaitable<void> write_interface_log(const InterfaceResult& result,
                                                 const config::IntegrationConfig& config,
                                                 std::string organization_uuid,
                                                 const std::optional<config::InterfaceResponse>& response,
                                                 const RunServices& services);

// The run-log statement.
inline constexpr std::string_view kLogStatement =
    "INSERT INTO corvane_logs (uuid, type, data, config_uuid, config_name, logged_on) VALUES "
    "($1::uuid, $2, $3::jsonb, $4::uuid, $5, $6::timestamptz)";

// The failure record a handler interface receives.
boost::json::object failure_record(const config::IntegrationConfig& config,
                                   const std::string& interface_name,
                                   const InterfaceResult& result,
                                   std::chrono::system_clock::time_point at);

// Whether one more handler run may start this minute for the key (the per-minute limit; the key
// names the run's owner and its configuration).
bool on_error_admit(const std::string& key, std::uint32_t limit, std::uint64_t minute);

// Starts the configuration's error handler for a failed run, detached, when the rules allow. The
// handler's run is one of the failed run's organization, which its own set-up decides again.
boost::asio::awaitable<void> handle_on_error(RunOrganization organization,
                                             std::string environment,
                                             std::shared_ptr<const config::IntegrationConfig> config,
                                             std::string interface_name,
                                             std::shared_ptr<telemetry::ApiCounter> api_counter,
                                             const InterfaceResult& result,
                                             std::shared_ptr<const RunServices> services);

}  // namespace corvane::runners
