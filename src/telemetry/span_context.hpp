#pragma once
// The part of a span that crosses process boundaries.

#include <cstdint>
#include <string>

#include "telemetry/ids.hpp"

namespace corvane::telemetry {

inline constexpr std::uint8_t kSampledFlag = 0x01;

struct SpanContext {
  TraceId trace_id{};
  SpanId span_id{};
  std::uint8_t trace_flags = 0;
  std::string trace_state;  // validated list members joined by ","; empty when none
  bool remote = false;      // extracted from an incoming request

  bool valid() const { return !is_zero(trace_id) && !is_zero(span_id); }
  bool sampled() const { return (trace_flags & kSampledFlag) != 0; }
};

}  // namespace corvane::telemetry
