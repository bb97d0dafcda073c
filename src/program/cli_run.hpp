#pragma once
// Pieces of the one-shot cli run that do not depend on the interface runner.

#include <cstdint>
#include <string_view>

namespace corvane::program {

// The latency bin of a run that took `ms` whole milliseconds; every bound is exclusive.
std::string_view latency_bin(std::uint64_t ms);

// Whole milliseconds between two clock readings in nanoseconds since the epoch; a clock that went
// backwards gives 0, never a negative time.
std::uint64_t elapsed_ms(std::int64_t start_ns, std::int64_t end_ns);

}  // namespace corvane::program
