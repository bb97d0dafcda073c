/*
 * Compares part of the trace id with a bound scaled from the ratio, so equal ids and ratios give
 * equal answers.
 */
#include "telemetry/sampler.hpp"

#include <cmath>
#include <cstdint>

namespace corvane::telemetry {

bool ratio_samples(const TraceId& trace_id, double ratio) {
  if (std::isnan(ratio) || ratio <= 0) return false;
  if (ratio >= 1) return true;
  std::uint64_t tail = 0;
  for (std::size_t i = 8; i < 16; ++i) tail = (tail << 8) | trace_id[i];
  // Here 0 < ratio < 1, so the cast fits; 0.5 gives 2^62, which passes ids whose ninth byte is
  // below 0x80.
  const auto bound = static_cast<std::uint64_t>(ratio * 9223372036854775808.0);  // ratio * 2^63
  return (tail >> 1) < bound;
}

}  // namespace corvane::telemetry
