#include "templates/action_interpolation.hpp"

#include <boost/json/value.hpp>

#include "config/types/action.hpp"
#include "config/types/assert.hpp"
#include "config/types/transform.hpp"

namespace corvane::templates {

Resolution<void> interpolate_slots(std::vector<config::MarkedSlot> slots,
                                   const InterpolationContext& context) {
  for (std::size_t k = 0; k < slots.size(); ++k) {
    std::expected<void, Messages> r;
    const std::size_t kind = slots[k].index();
    if (kind == 0) {
      std::string* text = std::get<0>(slots[k]);
      auto op = interpolate_string_field(*text, context);
      r = co_await std::move(op);
    } else if (kind == 1) {
      boost::json::value* json = std::get<1>(slots[k]);
      auto op = interpolate_json_field(*json, context);
      r = co_await std::move(op);
    } else if (kind == 2) {
      const config::AfterResolution after = std::get<2>(slots[k]);
      after.run(after.record);
    } else {
      const config::RequiredText required = std::get<3>(slots[k]);
      InterpolationContext strict = context;
      strict.required = required.setting;
      auto op = interpolate_string_field(*required.text, strict);
      r = co_await std::move(op);
    }
    if (!r) {
      // What was derived from texts must match them as the walk leaves them.
      for (std::size_t rest = k + 1; rest < slots.size(); ++rest) {
        if (auto* after = std::get_if<config::AfterResolution>(&slots[rest])) {
          after->run(after->record);
        }
      }
      co_return r;
    }
  }
  co_return std::expected<void, Messages>{};
}

Resolution<std::shared_ptr<const config::Action>> interpolate_action(
    std::shared_ptr<const config::Action> action, InterpolationContext context, bool skip) {
  // An action the plan compiler never saw has no flag: it may hold markers, so it is resolved.
  if (skip || !action || !action->needs_interpolation.value_or(true)) co_return action;
  context.params.reset();
  if (action->email && action->email->params) context.params = *action->email->params;
  // The shared action is never resolved in place: other runs read it at the same time.
  auto copy = std::make_shared<config::Action>(*action);
  auto op = interpolate_record(*copy, context);
  auto r = co_await std::move(op);
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return std::shared_ptr<const config::Action>(std::move(copy));
}

Resolution<void> interpolate_action_block(config::Assert& block,
                                          const InterpolationContext& context) {
  InterpolationContext own = context;
  own.params.reset();
  auto op = interpolate_record(block, own);
  co_return co_await std::move(op);
}

Resolution<void> interpolate_transforms(std::vector<config::Transform>& transforms,
                                        const InterpolationContext& context) {
  InterpolationContext own = context;
  own.params.reset();
  own.time_ordered_ids = true;
  for (auto& transform : transforms) {
    auto op = interpolate_record(transform, own);
    auto r = co_await std::move(op);
    if (!r) co_return r;
  }
  co_return std::expected<void, Messages>{};
}

}  // namespace corvane::templates
