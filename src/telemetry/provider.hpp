#pragma once
// The tracer provider: samples new spans, records the sampled ones and hands them, once ended,
// to its batch worker.

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "telemetry/batch_processor.hpp"
#include "telemetry/span.hpp"

namespace corvane::telemetry {

struct ProviderOptions {
  std::optional<double> sample_ratio;  // nothing: every trace is sampled
  SpanLimits limits;
};

class TracerProvider : public std::enable_shared_from_this<TracerProvider> {
 public:
  static std::shared_ptr<TracerProvider> create(ProviderOptions options,
                                                std::unique_ptr<BatchSpanProcessor> processor);

  // A span under `parent` (a root span without one). After the shut-down, and for traces the
  // sampler leaves out, the span is not recorded but still gets its own context.
  Span start_span(std::string_view name, const std::optional<SpanContext>& parent,
                  StartOptions options);

  // Queues an ended span for export (dropped after the shut-down).
  void on_end(SpanData span);

  void force_flush();
  // Exports the spans still queued, then stops the worker and the exporter; a second call
  // does nothing.
  std::optional<std::string> shutdown();
  bool shut_down() const { return shut_down_.load(); }

  std::uint64_t dropped_spans() const { return processor_->dropped_spans(); }

  TracerProvider(ProviderOptions options, std::unique_ptr<BatchSpanProcessor> processor)
      : options_(std::move(options)), processor_(std::move(processor)) {}

 private:
  const ProviderOptions options_;
  std::unique_ptr<BatchSpanProcessor> processor_;
  std::atomic<bool> shut_down_{false};
};

}  // namespace corvane::telemetry
