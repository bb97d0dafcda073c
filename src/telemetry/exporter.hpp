#pragma once
// What the batch worker hands its batches to.

#include <chrono>
#include <expected>
#include <span>
#include <string>

#include "telemetry/span_data.hpp"

namespace corvane::telemetry {

class SpanExporter {
 public:
  virtual ~SpanExporter() = default;
  // Sends one batch, giving up at `deadline`; the error text describes a failed or refused export.
  virtual std::expected<void, std::string> export_spans(
      std::span<const SpanData> spans, std::chrono::steady_clock::time_point deadline) = 0;
  // Releases what the exporter holds; no export follows.
  virtual void shutdown() {}
};

}  // namespace corvane::telemetry
