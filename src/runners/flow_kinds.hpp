#pragma once
// The kinds that shape the flow of a run rather than talk to an outside system: constant output,
// the callback wait and the metric sample; and the two flow steps of every attempt that are not
// kinds: the input reference and the `only_new` filter. The delay and the lookup belong to the
// deferred library, which fills their rows.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/fwd.hpp>

#include "config/types/emit_metric.hpp"
#include "core/duration_text.hpp"
#include "runners/run_context.hpp"

namespace corvane::runners {

// Fills the rows of the flow kinds: json_output, wait_for_callback and emit_metric, and lookup,
// agent and code over their executors in `RunServices`; the other rows are left as they are.
void install_flow_kinds(RunServices& services);

// Records one sample; {"emitted": false} in the managed modes, else {"emitted": true}.
boost::json::value emit_metric_sample(const config::EmitMetric& settings, bool managed,
                                      const std::string& config_name,
                                      const std::string& interface_name,
                                      const std::string& action_name, MetricsRecorder* recorder);

// The input as the one marker the template engine resolves, when it is one with filter steps
// (`a|body::items -> default([])|`) or with a marker inside it (`a|a|body::source|::name|`); its
// closing bar is added when the input leaves it out. Nothing for any other input.
std::optional<std::string> input_engine_marker(std::string_view input);

// The input reference of an action without a kind: `input` with its `input_fallbacks`.
boost::asio::awaitable<void> resolve_input_reference(Attempt& attempt, std::string input);

// The `only_new` step of the tail.
boost::asio::awaitable<void> apply_only_new(Attempt& attempt);

}  // namespace corvane::runners
