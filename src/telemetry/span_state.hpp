#pragma once
// The shared state of a recorded span (private to the telemetry library).

#include <memory>
#include <mutex>

#include "telemetry/span_data.hpp"

namespace corvane::telemetry {

class TracerProvider;

namespace detail {

struct SpanState {
  std::mutex mutex;
  SpanData data;
  SpanLimits limits;
  bool ended = false;
  std::shared_ptr<TracerProvider> provider;
};

// Nanoseconds since the Unix epoch, now.
std::uint64_t unix_nanos_now();

}  // namespace detail
}  // namespace corvane::telemetry
