/*
 * Decides at span start whether a span is recorded, and passes ended spans to the batch processor
 * until shutdown. A sampled span gets shared state that holds the provider, which is how its end
 * finds the way back to on_end; an unsampled one gets only a context. One atomic flag gates
 * recording, queueing, flushing and shutting down.
 */
#include "telemetry/provider.hpp"

#include "telemetry/sampler.hpp"
#include "telemetry/span_state.hpp"

namespace corvane::telemetry {

std::shared_ptr<TracerProvider> TracerProvider::create(
    ProviderOptions options, std::unique_ptr<BatchSpanProcessor> processor) {
  return std::make_shared<TracerProvider>(std::move(options), std::move(processor));
}

Span TracerProvider::start_span(std::string_view name, const std::optional<SpanContext>& parent,
                                StartOptions options) {
  // A parent with a zero trace or span id counts as none, so the span starts a new trace.
  const bool has_parent = parent && parent->valid();
  SpanContext context;
  context.trace_id = has_parent ? parent->trace_id : random_trace_id();
  context.span_id = random_span_id();
  if (has_parent) context.trace_state = parent->trace_state;
  const bool sampled = !shut_down_.load() && should_sample(context.trace_id, options_.sample_ratio);
  context.trace_flags = sampled ? kSampledFlag : 0;
  if (!sampled) return Span(std::move(context));

  auto state = std::make_shared<detail::SpanState>();
  state->limits = options_.limits;
  // Keeps the provider alive until the span ends; shared_from_this needs the provider to be owned
  // by a shared_ptr, as create arranges.
  state->provider = shared_from_this();
  SpanData& data = state->data;
  data.context = context;
  if (has_parent) {
    data.parent_span_id = parent->span_id;
    data.parent_remote = parent->remote;
  }
  data.scope = std::move(options.scope);
  data.name = std::string(name);
  data.kind = options.kind;
  data.start_unix_nano = detail::unix_nanos_now();
  for (auto& attribute : options.attributes) {
    set_attribute(data.attributes, data.dropped_attributes, state->limits.attributes,
                  attribute.key, std::move(attribute.value));
  }
  Span span(std::move(context), std::move(state));
  // Going through add_link applies the link limits and skips links whose context is invalid.
  for (auto& link : options.links) span.add_link(link.context, std::move(link.attributes));
  return span;
}

void TracerProvider::on_end(SpanData span) {
  if (shut_down_.load()) return;
  processor_->on_end(std::move(span));
}

void TracerProvider::force_flush() {
  if (!shut_down_.load()) processor_->force_flush();
}

std::optional<std::string> TracerProvider::shutdown() {
  // The exchange lets exactly one caller through to the processor, even when several race.
  if (shut_down_.exchange(true)) return std::nullopt;
  return processor_->shutdown();
}

}  // namespace corvane::telemetry
