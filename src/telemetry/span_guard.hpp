#pragma once
// A span that ends when its scope does, on every path out of a handler.

#include <utility>

#include "telemetry/span.hpp"

namespace corvane::telemetry {

class SpanGuard {
 public:
  explicit SpanGuard(Span span) : span_(std::move(span)) {}
  ~SpanGuard() { span_.end(); }
  SpanGuard(const SpanGuard&) = delete;
  SpanGuard& operator=(const SpanGuard&) = delete;
  Span& get() { return span_; }

 private:
  Span span_;
};

}  // namespace corvane::telemetry
