#pragma once
// The answer of a run that needs nothing of the action runner: an interface without actions, or
// one whose compiled plan is known (plan::CompiledInterface::known: literal outputs, checks and
// reshapes of the request body, at most one HTTP call), written as the interface run writes the
// run's answer ({"data": envelope}, compact) with its status, without per-action records, spans
// or passes. Whatever only the interface run or the action runner carries out leaves the run to
// them: a network policy, metrics, a trace window or a tracer, a debug or trace log, an error
// handler, managed databases, a response block, parameters to apply, a body handed over
// unparsed, a check that fails, an input the plan does not take. A run is left to them before its call is made, so it
// never runs twice; the call's own failures (its status, the transport, the action's time
// limit) are answered here as the runner answers them.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/json/fwd.hpp>

#include "telemetry/span_context.hpp"

namespace corvane::config {
struct IntegrationConfig;
struct Interface;
}  // namespace corvane::config

namespace corvane::runners {

struct RunServices;

// The status and body of the answer of a run whose road is the known answer
// (plan::Road::KnownAnswer, which holds every setting and process state above), or nothing: the
// plan does not know this run's answer, and it goes to the interface run. `body` is the parsed
// request body (none without one); `started` is the run's start, the shown "time.start.ms" of
// the actions that take no time (their "time.ms" is 0); `trace` is the request's trace context,
// which the call carries on; `client` is the request's client address, whose share the call's
// answer holds of the node's answer bytes. The references must outlive the returned awaitable.
boost::asio::awaitable<std::optional<std::pair<std::uint16_t, std::string>>> answer_known(
    const config::IntegrationConfig& config, const config::Interface& interface,
    std::string_view interface_name, const boost::json::value* body,
    std::chrono::system_clock::time_point started, const telemetry::SpanContext& trace,
    const RunServices& services, std::string_view client);

// The same for a run that has not asked its road: asked here as the HTTP handler asks it (over
// the services' settings and what watches runs now), and answered where it is the known answer.
boost::asio::awaitable<std::optional<std::pair<std::uint16_t, std::string>>> known_answer(
    const config::IntegrationConfig& config, const config::Interface& interface,
    std::string_view interface_name, const boost::json::value* body,
    std::chrono::system_clock::time_point started, const telemetry::SpanContext& trace,
    const RunServices& services, std::string_view client);

// The known answers that need no waiting (an interface without actions, a plan of literals whose
// answer is one text), at once, for a run whose road is the known answer; nothing for every
// other plan.
std::optional<std::pair<std::uint16_t, std::string>> known_answer_at_once(
    const config::Interface& interface);

}  // namespace corvane::runners
