#pragma once
// An interface's `params` applied to a run before any of its actions: each parameter's value
// read from the request (its `value` expression, else the query parameter of its name), its
// `default_value` where the request gives none, its `validate` test on the value, and the value
// put back under `params::<name>` for the actions to read.

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "config/types/interface.hpp"
#include "runners/run_context.hpp"

namespace corvane::runners {

// A run the parameters refuse: the status (400, or the failing test's `http_code_on_error`) and
// the message of the answer {"error": message}.
struct ParamRefusal {
  std::uint16_t status = 400;
  std::string message;
};

// Applies the parameters to `input`, the run's own input that `run.input` shows the template
// engine, one parameter after another in name order (a later one reads what an earlier one
// set). A parameter whose value the request does not give
// (absent or null) takes its default; one that has neither is left out. A failed test, or a
// value expression that cannot be resolved, refuses the run: every refused parameter's message,
// in name order, joined with "; " (the parameter's `error_message` in place of its test's
// messages).
boost::asio::awaitable<std::optional<ParamRefusal>> apply_interface_params(
    const config::Interface& interface, const RunContext& run, templates::InputData& input);

}  // namespace corvane::runners
