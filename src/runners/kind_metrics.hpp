#pragma once
// The duration sample a connector kind records for each call, when the run records action
// metrics: only unmanaged runs of a configuration that exposes metrics, with a recorder.

#include <cstdint>
#include <string_view>

#include "runners/run_context.hpp"

namespace corvane::runners {

bool records_action_metrics(const Attempt& attempt);

// One sample of `metric` with the labels config, interface, action and status ("ok"/"error").
void record_action_duration(const Attempt& attempt, std::string_view metric, bool ok,
                            std::uint64_t duration_ms);

}  // namespace corvane::runners
