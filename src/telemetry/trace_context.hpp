#pragma once
// W3C Trace Context: the `traceparent` and `tracestate` headers read from an incoming request and
// written onto an outgoing one.

#include <optional>
#include <string>
#include <string_view>

#include "core/function_ref.hpp"
#include "telemetry/span_context.hpp"

namespace corvane::telemetry {

inline constexpr std::string_view kTraceparentHeader = "traceparent";
inline constexpr std::string_view kTracestateHeader = "tracestate";

// Header lookup by lower-case name; several values of one header are joined by ",".
using HeaderLookup = FunctionRef<std::optional<std::string_view>(std::string_view name)>;
// Sets one header (lower-case name) on an outgoing message.
using HeaderSetter = FunctionRef<void(std::string_view name, std::string_view value)>;

// A valid traceparent gives a remote context whose flags keep only the sampled bit; anything
// malformed gives nothing.
std::optional<SpanContext> parse_traceparent(std::string_view value);

// A valid tracestate list in canonical form (members joined by ","), else nothing. An empty list
// is valid and gives the empty text.
std::optional<std::string> parse_tracestate(std::string_view value);

// "00-{trace id}-{span id}-{flags}".
std::string format_traceparent(const SpanContext& context);

// The remote parent carried by the headers: nothing without a valid traceparent; an invalid
// tracestate is dropped while the traceparent is kept.
std::optional<SpanContext> extract_trace_context(HeaderLookup lookup);

// Writes traceparent (and tracestate when not empty) for a valid context; nothing otherwise.
void inject_trace_context(const SpanContext& context, HeaderSetter set);

}  // namespace corvane::telemetry
