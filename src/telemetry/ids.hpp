#pragma once
// Trace and span identifiers: random bytes from the system's CSPRNG, never all zero.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::telemetry {

using TraceId = std::array<std::uint8_t, 16>;
using SpanId = std::array<std::uint8_t, 8>;

// A fresh non-zero identifier. The CSPRNG failing is not recoverable for tracing; the ids then
// come from a weaker generator rather than letting a span start fail.
TraceId random_trace_id();
SpanId random_span_id();

template <std::size_t N>
bool is_zero(const std::array<std::uint8_t, N>& id) {
  for (auto byte : id) {
    if (byte != 0) return false;
  }
  return true;
}

// Lower-case hex of the bytes.
std::string to_hex(const std::uint8_t* bytes, std::size_t size);
template <std::size_t N>
std::string to_hex(const std::array<std::uint8_t, N>& id) {
  return to_hex(id.data(), N);
}

// Exactly 2*N lower-case hex digits, else nothing.
std::optional<TraceId> trace_id_from_hex(std::string_view hex);
std::optional<SpanId> span_id_from_hex(std::string_view hex);

}  // namespace corvane::telemetry
