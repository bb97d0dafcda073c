/*
 * Turns one settings value into a running provider by chaining ownership: the exporter goes into
 * the batch processor, and the processor into the provider. A failed processor start ends the
 * chain with its error, before a provider is created.
 */
#include "telemetry/pipeline.hpp"

#include "telemetry/otlp_http_exporter.hpp"
#include "telemetry/provider.hpp"

namespace corvane::telemetry {

std::expected<std::shared_ptr<TracerProvider>, std::string> build_otlp_pipeline(
    PipelineSettings settings) {
  auto exporter = make_otlp_http_exporter(OtlpHttpOptions{std::move(settings.url),
                                                          std::move(settings.headers),
                                                          settings.request_timeout,
                                                          std::move(settings.resource)});
  // The URL, headers and resource were moved out above, so only members left untouched are read
  // from here on.
  BatchOptions batch;
  batch.max_queue_size = settings.max_queue_size;
  batch.max_export_batch_size = settings.max_export_batch_size;
  batch.schedule_delay = settings.schedule_delay;
  batch.export_timeout = settings.export_timeout;
  auto processor = BatchSpanProcessor::start(batch, std::move(exporter));
  if (!processor) return std::unexpected(processor.error());
  return TracerProvider::create(ProviderOptions{settings.sample_ratio, settings.limits},
                                std::move(*processor));
}

}  // namespace corvane::telemetry
