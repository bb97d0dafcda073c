#include "core/wall_clock.hpp"

#include <atomic>
#include <cstdint>
#include <limits>

namespace corvane::core {
namespace {

using Nanos = std::chrono::nanoseconds;

// System minus steady time at the last reading, and the steady time of that reading. Readers
// may pair a new reading time with the offset before it: both are within a second of the truth.
std::atomic<std::int64_t> g_offset{0};
std::atomic<std::int64_t> g_read_at{std::numeric_limits<std::int64_t>::min()};

constexpr std::int64_t kRefresh = std::chrono::duration_cast<Nanos>(std::chrono::seconds(1)).count();

}  // namespace

std::chrono::system_clock::time_point wall_time_at(std::chrono::steady_clock::time_point instant) {
  const std::int64_t at = std::chrono::duration_cast<Nanos>(instant.time_since_epoch()).count();
  const std::int64_t read = g_read_at.load(std::memory_order_relaxed);
  if (read == std::numeric_limits<std::int64_t>::min() || at - read > kRefresh) {
    const auto steady = std::chrono::steady_clock::now();
    const auto system = std::chrono::system_clock::now();
    const std::int64_t steady_ns =
        std::chrono::duration_cast<Nanos>(steady.time_since_epoch()).count();
    g_offset.store(std::chrono::duration_cast<Nanos>(system.time_since_epoch()).count() - steady_ns,
                   std::memory_order_relaxed);
    g_read_at.store(steady_ns, std::memory_order_relaxed);
  }
  const std::int64_t wall = at + g_offset.load(std::memory_order_relaxed);
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(Nanos(wall)));
}

}  // namespace corvane::core
