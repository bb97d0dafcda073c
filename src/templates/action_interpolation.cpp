#include "templates/action_interpolation.hpp"

#include <boost/json/value.hpp>

#include "config/types/action.hpp"
#include "config/types/assert.hpp"
#include "config/types/transform.hpp"

namespace corvane::templates {

std::expected<void, Messages> interpolate_slots(const std::vector<config::MarkedSlot>& slots,
                                                const InterpolationContext& context) {
  for (const auto& slot : slots) {
    std::expected<void, Messages> r;
    if (auto* const* text = std::get_if<std::string*>(&slot)) {
      r = interpolate_string_field(**text, context);
    } else {
      r = interpolate_json_field(*std::get<boost::json::value*>(slot), context);
    }
    if (!r) return r;
  }
  return {};
}

std::expected<std::shared_ptr<const config::Action>, Messages> interpolate_action(
    const std::shared_ptr<const config::Action>& action, InterpolationContext context, bool skip) {
  if (skip || !action || !action->needs_interpolation.value_or(false)) return action;
  context.params.reset();
  if (action->email && action->email->params) context.params = *action->email->params;
  auto copy = std::make_shared<config::Action>(*action);
  if (auto r = interpolate_record(*copy, context); !r) return std::unexpected(std::move(r.error()));
  return std::shared_ptr<const config::Action>(std::move(copy));
}

std::expected<void, Messages> interpolate_action_block(config::Assert& block,
                                                       const InterpolationContext& context) {
  InterpolationContext own = context;
  own.params.reset();
  return interpolate_record(block, own);
}

std::expected<void, Messages> interpolate_transforms(std::vector<config::Transform>& transforms,
                                                     const InterpolationContext& context) {
  InterpolationContext own = context;
  own.params.reset();
  for (auto& transform : transforms) {
    if (auto r = interpolate_record(transform, own); !r) return r;
  }
  return {};
}

}  // namespace corvane::templates
