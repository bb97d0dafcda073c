#pragma once
// Ends a span when the step that opened it returns, on every path.

#include <optional>
#include <utility>

#include "runners/run_context.hpp"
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

// The run as the steps under `span` see it: the caller's own when the span only carries its
// parent's context along (no tracer is installed), else a copy with the span's context. Saves a
// copy of the run per step where nothing traces.
class RunUnderSpan {
 public:
  RunUnderSpan(const RunContext& run, const telemetry::Span& span) : run_(&run) {
    const auto& context = span.context();
    const bool same = run.trace && run.trace->trace_id == context.trace_id &&
                      run.trace->span_id == context.span_id &&
                      run.trace->trace_flags == context.trace_flags &&
                      run.trace->trace_state == context.trace_state &&
                      run.trace->remote == context.remote;
    if (!same) {
      own_.emplace(run);
      own_->trace = context;
      run_ = &*own_;
    }
  }
  RunUnderSpan(const RunUnderSpan&) = delete;
  RunUnderSpan& operator=(const RunUnderSpan&) = delete;
  const RunContext& get() const { return *run_; }

 private:
  std::optional<RunContext> own_;
  const RunContext* run_;
};

}  // namespace corvane::runners
