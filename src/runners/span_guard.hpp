#pragma once
// Ends a span when the step that opened it returns, on every path.

#include <utility>

#include "telemetry/trace.hpp"

namespace corvane::runners {

class SpanGuard {
 public:
  explicit SpanGuard(telemetry::Span span) : span_(std::move(span)) {}
  ~SpanGuard() { span_.end(); }
  SpanGuard(const SpanGuard&) = delete;
  SpanGuard& operator=(const SpanGuard&) = delete;
  telemetry::Span& span() { return span_; }

 private:
  telemetry::Span span_;
};

// A child span of `parent` (a root span without one); the tracer is "corvane".
inline telemetry::Span child_span(std::string_view name,
                                  const std::optional<telemetry::SpanContext>& parent) {
  telemetry::StartOptions options;
  if (parent) {
    options.parent = *parent;
  } else {
    options.root = true;
  }
  return telemetry::start_span(name, std::move(options));
}

}  // namespace corvane::runners
