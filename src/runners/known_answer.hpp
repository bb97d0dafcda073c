#pragma once
// The answer of a run that needs nothing of the action runner: an interface without actions, or
// one whose compiled plan is known (plan::CompiledInterface::known: literal outputs, checks and
// reshapes of the request body), written as the interface run writes a successful run's answer
// ({"data": envelope}, compact), without per-action records, spans or passes. Whatever only the
// interface run or the action runner carries out leaves the run to them: a network policy,
// metrics, a trace window or a tracer, a debug log, an error handler, managed databases, a
// response block, a body handed over unparsed, a check that fails, an input the plan does not
// take. Nothing outside the process is called, so a run left to them runs from the start.

#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/json/fwd.hpp>

namespace corvane::config {
struct IntegrationConfig;
struct Interface;
}  // namespace corvane::config

namespace corvane::runners {

struct RunServices;

// The answer's body, or nothing: the run goes to the interface run. `body` is the parsed request
// body (none without one); `started` is the run's start, every shown "time.start.ms" (every
// "time.ms" is 0). The references must outlive the returned awaitable.
boost::asio::awaitable<std::optional<std::string>> known_answer(
    const config::IntegrationConfig& config, const config::Interface& interface,
    const boost::json::value* body, std::chrono::system_clock::time_point started,
    const RunServices& services);

// Whether known_answer may answer runs of this configuration and interface at all (the settings
// and process state above), before any action is looked at.
bool known_answer_allowed(const config::IntegrationConfig& config,
                          const config::Interface& interface, const RunServices& services);

}  // namespace corvane::runners
