#include "telemetry/trace.hpp"

#include <atomic>
#include <mutex>

#include "core/log.hpp"
#include "telemetry/provider.hpp"

namespace corvane::telemetry {

namespace {

std::atomic<bool> g_propagator{false};
// Never destroyed, so that the end of the process does not flush from a static destructor.
std::mutex& g_provider_mutex = *new std::mutex;
std::shared_ptr<TracerProvider>& g_provider = *new std::shared_ptr<TracerProvider>;
// Whether `g_provider` is set, read without the lock by every span started: most processes have
// no provider, and their requests then take no lock for their spans.
std::atomic<bool> g_has_provider{false};
thread_local Span t_current;

}  // namespace

void install_trace_context_propagator() { g_propagator.store(true); }
bool propagator_installed() { return g_propagator.load(); }

void set_tracer_provider(std::shared_ptr<TracerProvider> provider) {
  const bool installing = provider != nullptr;
  std::shared_ptr<TracerProvider> previous;
  {
    std::lock_guard lock(g_provider_mutex);
    previous = std::exchange(g_provider, std::move(provider));
    g_has_provider.store(installing, std::memory_order_release);
  }
  if (installing) {
    CORVANE_DEBUG("corvane_telemetry::global", "process-wide tracer provider installed");
  }
}

std::shared_ptr<TracerProvider> tracer_provider() {
  std::lock_guard lock(g_provider_mutex);
  return g_provider;
}

bool tracer_installed() { return g_has_provider.load(std::memory_order_acquire); }

Span start_span(std::string_view name, StartOptions options) {
  std::optional<SpanContext> parent = std::move(options.parent);
  if (!parent && !options.root && t_current.context().valid()) parent = t_current.context();
  // Without a provider the span only carries its parent's context along.
  auto provider =
      g_has_provider.load(std::memory_order_acquire) ? tracer_provider() : nullptr;
  if (!provider) return parent ? Span(*parent) : Span();
  return provider->start_span(name, parent, std::move(options));
}

Span start_span_from_headers(std::string_view name, HeaderLookup lookup, StartOptions options) {
  options.parent = extract_headers(lookup);
  options.root = !options.parent;
  return start_span(name, std::move(options));
}

std::optional<SpanContext> extract_headers(HeaderLookup lookup) {
  if (!propagator_installed()) return std::nullopt;
  return extract_trace_context(lookup);
}

void inject_headers(const SpanContext& context, HeaderSetter set) {
  if (propagator_installed()) inject_trace_context(context, set);
}

void inject_current_headers(HeaderSetter set) { inject_headers(t_current.context(), set); }

Span current_span() { return t_current; }

SpanScope::SpanScope(Span span) : previous_(std::exchange(t_current, std::move(span))) {}
SpanScope::~SpanScope() { t_current = std::move(previous_); }

}  // namespace corvane::telemetry
