#pragma once
// The export pipeline as one piece: OTLP/HTTP exporter, batch worker and tracer provider.

#include <chrono>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "telemetry/resource.hpp"
#include "telemetry/span_data.hpp"

namespace corvane::telemetry {

class TracerProvider;

struct PipelineSettings {
  std::string url;
  std::map<std::string, std::string> headers;
  std::chrono::milliseconds request_timeout{10'000};
  std::chrono::milliseconds schedule_delay{5'000};
  std::chrono::seconds export_timeout{30};
  std::size_t max_queue_size = 2048;
  std::size_t max_export_batch_size = 512;
  std::optional<double> sample_ratio;
  SpanLimits limits;
  Resource resource;
};

// Builds the provider and starts its worker thread; performs no network I/O.
std::expected<std::shared_ptr<TracerProvider>, std::string> build_otlp_pipeline(
    PipelineSettings settings);

}  // namespace corvane::telemetry
