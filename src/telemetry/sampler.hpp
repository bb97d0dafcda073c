#pragma once
// The sampling decision, made on the trace id alone (an incoming sampled flag does not force it).

#include <optional>

#include "telemetry/ids.hpp"

namespace corvane::telemetry {

// All at 1 or more, none at 0 or less or NaN, otherwise the last eight bytes of the id read
// big-endian and shifted right by one are below ratio * 2^63.
bool ratio_samples(const TraceId& trace_id, double ratio);

// Nothing samples every trace.
inline bool should_sample(const TraceId& trace_id, std::optional<double> ratio) {
  return !ratio || ratio_samples(trace_id, *ratio);
}

}  // namespace corvane::telemetry
