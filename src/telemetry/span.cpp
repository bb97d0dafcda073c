/*
 * Implements the handle's operations on state shared by all copies of a span. Each mutator returns
 * at once without state, then takes the state's mutex and checks the ended flag, so a change
 * racing with the end either makes it into the exported record or is ignored. Ending moves the
 * record out to the provider, at most once.
 */
#include "telemetry/span.hpp"

#include <chrono>

#include "telemetry/provider.hpp"
#include "telemetry/span_state.hpp"

namespace corvane::telemetry {

namespace detail {

std::uint64_t unix_nanos_now() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

}  // namespace detail

namespace {

// Rebuilds the list through set_attribute so that duplicate keys collapse before the limit
// applies: with limit 2, the keys a, a, b, c keep a and b and count one drop.
std::vector<Attribute> limited(std::vector<Attribute> attributes, std::size_t limit,
                               std::uint32_t& dropped) {
  std::vector<Attribute> kept;
  for (auto& attribute : attributes) {
    set_attribute(kept, dropped, limit, attribute.key, std::move(attribute.value));
  }
  return kept;
}

}  // namespace

bool Span::recording() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mutex);
  return !state_->ended;
}

void Span::set_attribute(std::string_view key, AttributeValue value) {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  if (state_->ended) return;
  // The qualification picks the free function; the plain name would find only the member
  // overloads.
  telemetry::set_attribute(state_->data.attributes, state_->data.dropped_attributes,
                           state_->limits.attributes, key, std::move(value));
}

void Span::add_event(std::string_view name, std::vector<Attribute> attributes) {
  if (!state_) return;
  // Taken before the lock, so waiting for the mutex does not shift the event time.
  const auto now = detail::unix_nanos_now();
  std::lock_guard lock(state_->mutex);
  if (state_->ended) return;
  auto& data = state_->data;
  if (data.events.size() >= state_->limits.events) {
    ++data.dropped_events;
    return;
  }
  SpanEvent event{std::string(name), now, {}, 0};
  event.attributes =
      limited(std::move(attributes), state_->limits.attributes_per_event, event.dropped_attributes);
  data.events.push_back(std::move(event));
}

void Span::add_link(const SpanContext& context, std::vector<Attribute> attributes) {
  if (!state_ || !context.valid()) return;
  std::lock_guard lock(state_->mutex);
  if (state_->ended) return;
  auto& data = state_->data;
  if (data.links.size() >= state_->limits.links) {
    ++data.dropped_links;
    return;
  }
  SpanLink link{context, {}, 0};
  link.attributes =
      limited(std::move(attributes), state_->limits.attributes_per_link, link.dropped_attributes);
  data.links.push_back(std::move(link));
}

void Span::set_status(StatusCode code, std::string_view description) {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  auto& data = state_->data;
  // Once Ok is set nothing changes it; an Error after an Error replaces the message, and Ok after
  // Error clears it.
  if (state_->ended || code == StatusCode::Unset || data.status == StatusCode::Ok) return;
  data.status = code;
  data.status_message = code == StatusCode::Error ? std::string(description) : std::string();
}

void Span::end() {
  if (!state_) return;
  SpanData data;
  std::shared_ptr<TracerProvider> provider;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->ended) return;
    // Set in the same critical section as the moves below, so no other copy touches the emptied
    // record.
    state_->ended = true;
    state_->data.end_unix_nano = detail::unix_nanos_now();
    data = std::move(state_->data);
    // Ends this span's hold on the provider, even if copies of the handle live on.
    provider = std::move(state_->provider);
  }
  // Called with the mutex released, so the provider's work never runs under the span's lock.
  if (provider) provider->on_end(std::move(data));
}

}  // namespace corvane::telemetry
