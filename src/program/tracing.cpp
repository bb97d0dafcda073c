/*
 * Turns resolved settings into an OTLP pipeline and keeps the resulting provider in one
 * mutex-guarded slot, from which the shut-down later takes it. init_tracing resolves, builds,
 * publishes the provider process-wide and only then stores it, so a failure at either earlier step
 * leaves the slot as it was. shutdown_tracing empties the slot, so of several calls only the first
 * after an init has a provider to shut down.
 */
#include "program/tracing.hpp"

#include <memory>
#include <mutex>

#include "program/tracing_settings.hpp"
#include "telemetry/pipeline.hpp"
#include "telemetry/provider.hpp"
#include "telemetry/trace.hpp"

namespace corvane::program {

namespace {

// Never destroyed: a process that ends without shutdown_tracing must not export the spans still
// queued from a static destructor.
std::mutex& g_slot_mutex = *new std::mutex;
using ProviderPtr = std::shared_ptr<telemetry::TracerProvider>;
ProviderPtr& g_slot = *new ProviderPtr;

telemetry::PipelineSettings pipeline_settings(TracingSettings settings) {
  telemetry::PipelineSettings out;
  out.url = std::move(settings.url);
  out.headers = std::move(settings.headers);
  out.request_timeout = settings.request_timeout;
  out.schedule_delay = settings.schedule_delay;
  out.export_timeout = settings.export_timeout;
  out.max_queue_size = settings.max_queue_size;
  out.max_export_batch_size = settings.max_export_batch_size;
  out.sample_ratio = settings.sample_ratio;
  out.limits.attributes = settings.attribute_count_limit;
  out.limits.events = settings.event_count_limit;
  out.limits.links = settings.link_count_limit;
  out.resource = telemetry::build_resource(settings.service_name, settings.resource_attributes);
  return out;
}

}  // namespace

std::expected<void, std::string> init_tracing(std::string_view endpoint) {
  telemetry::install_trace_context_propagator();
  auto settings = resolve_tracing_settings(endpoint, process_environment());
  if (!settings) return std::unexpected(settings.error());
  auto provider = telemetry::build_otlp_pipeline(pipeline_settings(std::move(*settings)));
  if (!provider) return std::unexpected(provider.error());
  // Published from a copy of the pointer: the move into the slot below leaves `*provider` null.
  telemetry::set_tracer_provider(*provider);
  // Declared outside the locked block so that the slot's reference to an earlier provider is
  // released only after the mutex is free.
  std::shared_ptr<telemetry::TracerProvider> previous;
  {
    std::lock_guard lock(g_slot_mutex);
    previous = std::exchange(g_slot, std::move(*provider));
  }
  return {};
}

std::optional<std::string> shutdown_tracing() {
  std::shared_ptr<telemetry::TracerProvider> provider;
  {
    std::lock_guard lock(g_slot_mutex);
    // Taken out under the lock but shut down after it, so a slow final export does not hold up
    // another caller.
    provider = std::move(g_slot);
    g_slot.reset();
  }
  if (!provider) return std::nullopt;
  return provider->shutdown();
}

}  // namespace corvane::program
