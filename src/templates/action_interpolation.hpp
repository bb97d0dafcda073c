#pragma once
// Resolving the markers of configuration values against a run, field by field in declaration
// order; the first failing field ends the walk. Shared configuration values are never changed:
// a run resolves its own copy.

#include <expected>
#include <memory>
#include <utility>
#include <vector>

#include "config/resolution/marked_slots.hpp"
#include "templates/entry_points.hpp"

namespace corvane::config {
struct Action;
struct Assert;
struct Transform;
}  // namespace corvane::config

namespace corvane::templates {

// The marked places in order; the first that fails ends the walk with its messages (earlier
// places keep their resolved values, the failing text is empty, later places stay as written).
// Work queued after places (rebuilt patterns) follows what was resolved, also after a failure.
// The record holding the places and the context must outlive the operation.
Resolution<void> interpolate_slots(std::vector<config::MarkedSlot> slots,
                                   const InterpolationContext& context);

// Resolves every marked text and JSON value of a record in place. Fields without a marker cost
// one scan and no allocation.
template <class T>
Resolution<void> interpolate_record(T& record, const InterpolationContext& context) {
  std::vector<config::MarkedSlot> slots;
  config::collect_marked(record, slots);
  return interpolate_slots(std::move(slots), context);
}

// Whether any value of the record would be resolved. Reads the record only.
template <class T>
bool record_has_marker(const T& record) {
  std::vector<config::MarkedSlot> slots;
  // The walk hands out writable places but writes nothing itself.
  config::collect_marked(const_cast<T&>(record), slots);
  return !slots.empty();
}

// A resolved copy of a value that runs share: the shared value itself is never changed, so one
// run's values never reach the next. The same shared value comes back when it holds no marker.
template <class T>
Resolution<std::shared_ptr<const T>> resolve_shared(std::shared_ptr<const T> shared,
                                                    const InterpolationContext& context) {
  if (!shared || !record_has_marker(*shared)) co_return shared;
  auto own = std::make_shared<T>(*shared);
  std::vector<config::MarkedSlot> slots;
  config::collect_marked(*own, slots);
  auto op = interpolate_slots(std::move(slots), context);
  auto r = co_await std::move(op);
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return std::shared_ptr<const T>(std::move(own));
}

// The action to run next: the same shared action when `skip` is set or it holds no marker, else a
// resolved copy. The context's `params` are taken from the action's e-mail settings.
Resolution<std::shared_ptr<const config::Action>> interpolate_action(
    std::shared_ptr<const config::Action> action, InterpolationContext context, bool skip);

// An action's `run_on_assertion` settings (the caller's own copy), resolved in place.
Resolution<void> interpolate_action_block(config::Assert& block,
                                          const InterpolationContext& context);

// An action's post-transforms (the caller's own copy), resolved in place element by element; a
// `a|uuid|` in them is a time-ordered UUID.
Resolution<void> interpolate_transforms(std::vector<config::Transform>& transforms,
                                        const InterpolationContext& context);

}  // namespace corvane::templates
