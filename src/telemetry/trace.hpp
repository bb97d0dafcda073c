#pragma once
// The process-wide tracing API used by the servers and runners:
//
//   auto span = telemetry::start_span_from_headers("GET /orders", lookup, {.kind = Server});
//   telemetry::SpanScope scope(span);      // current span of this thread
//   telemetry::inject_current_headers(set); // on an outgoing request
//   span.end();
//
// Before a provider is installed spans are not recorded; before the propagator is installed
// headers are neither read nor written. The current span belongs to the thread: a coroutine must
// not keep a SpanScope across a suspension point, and passes the span (or its context) along.

#include <memory>
#include <optional>
#include <string_view>

#include "telemetry/span.hpp"
#include "telemetry/trace_context.hpp"

namespace corvane::telemetry {

class TracerProvider;

// The W3C Trace Context propagator becomes the process-wide propagator.
void install_trace_context_propagator();
bool propagator_installed();

// The process-wide provider (nothing: spans are not recorded).
void set_tracer_provider(std::shared_ptr<TracerProvider> provider);
std::shared_ptr<TracerProvider> tracer_provider();
// Whether a provider is installed (one atomic read, no lock): without one no span is recorded.
bool tracer_installed();

// A span under `options.parent`, else the current span of the thread (unless `options.root`).
Span start_span(std::string_view name, StartOptions options = {});

// A span whose parent is the context that the process-wide propagator reads from the incoming
// headers (a root span when they carry none).
Span start_span_from_headers(std::string_view name, HeaderLookup lookup,
                             StartOptions options = {});

// The context the process-wide propagator reads from the headers, if any.
std::optional<SpanContext> extract_headers(HeaderLookup lookup);
// Writes the context through the process-wide propagator.
void inject_headers(const SpanContext& context, HeaderSetter set);
void inject_current_headers(HeaderSetter set);

// The span made current by the innermost SpanScope of this thread (a default Span without one).
Span current_span();

class SpanScope {
 public:
  explicit SpanScope(Span span);
  ~SpanScope();
  SpanScope(const SpanScope&) = delete;
  SpanScope& operator=(const SpanScope&) = delete;

 private:
  Span previous_;
};

}  // namespace corvane::telemetry
