#pragma once
// Resolving the markers of an action, of one of its settings blocks and of its post-transforms
// against a run, field by field in declaration order; the first failing field ends the walk.

#include <expected>
#include <memory>
#include <vector>

#include "config/resolution/marked_slots.hpp"
#include "templates/entry_points.hpp"

namespace corvane::config {
struct Action;
struct Assert;
struct Transform;
}  // namespace corvane::config

namespace corvane::templates {

// The marked places in order; the first that fails ends the walk with its messages.
std::expected<void, Messages> interpolate_slots(const std::vector<config::MarkedSlot>& slots,
                                                const InterpolationContext& context);

// Resolves every marked text and JSON value of a record in place.
template <class T>
std::expected<void, Messages> interpolate_record(T& record, const InterpolationContext& context) {
  std::vector<config::MarkedSlot> slots;
  config::collect_marked(record, slots);
  return interpolate_slots(slots, context);
}

// The action to run next: the same shared action when `skip` is set or it holds no marker, else a
// resolved copy. The context's `params` are taken from the action's e-mail settings.
std::expected<std::shared_ptr<const config::Action>, Messages> interpolate_action(
    const std::shared_ptr<const config::Action>& action, InterpolationContext context, bool skip);

// An action's `run_on_assertion` settings, resolved in place.
std::expected<void, Messages> interpolate_action_block(config::Assert& block,
                                                       const InterpolationContext& context);

// An action's post-transforms, resolved in place element by element.
std::expected<void, Messages> interpolate_transforms(std::vector<config::Transform>& transforms,
                                                     const InterpolationContext& context);

}  // namespace corvane::templates
