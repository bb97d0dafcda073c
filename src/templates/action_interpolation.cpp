#include "templates/action_interpolation.hpp"

#include <boost/json/value.hpp>

#include "config/types/action.hpp"
#include "config/types/assert.hpp"
#include "config/types/transform.hpp"
#include "core/marker_text.hpp"

namespace corvane::templates {

namespace {

// Each marker of an expression's text resolved on its own, noted as confidential when a
// confidential value went into it; the text stays as written.
Resolution<void> resolve_each_marker(const config::EachMarker& slot,
                                     const InterpolationContext& context) {
  std::vector<config::MarkerValue> values;
  for (const auto& span : text::expression_marker_spans(*slot.text)) {
    std::vector<config::HiddenValue> hidden;
    InterpolationContext own = context;
    own.hidden = &hidden;
    auto op = evaluate_template(slot.text->substr(span.begin, span.end - span.begin), own);
    auto out = co_await std::move(op);
    if (!out) co_return std::unexpected(std::move(out.error()));
    values.push_back({std::move(*out), !hidden.empty()});
    if (context.hidden) context.hidden->insert(context.hidden->end(), hidden.begin(), hidden.end());
  }
  *slot.values = std::move(values);
  co_return std::expected<void, Messages>{};
}

}  // namespace

Resolution<void> interpolate_slots(std::vector<config::MarkedSlot> slots,
                                   const InterpolationContext& context) {
  // Where the confidential values are noted changes as the slots say.
  InterpolationContext noting = context;
  for (std::size_t k = 0; k < slots.size(); ++k) {
    std::expected<void, Messages> r;
    if (std::string** text = std::get_if<std::string*>(&slots[k])) {
      auto op = interpolate_string_field(**text, noting);
      r = co_await std::move(op);
    } else if (boost::json::value** json = std::get_if<boost::json::value*>(&slots[k])) {
      auto op = interpolate_json_field(**json, noting);
      r = co_await std::move(op);
    } else if (const auto* after = std::get_if<config::AfterResolution>(&slots[k])) {
      after->run(after->record);
    } else if (const auto* required = std::get_if<config::RequiredText>(&slots[k])) {
      InterpolationContext strict = noting;
      strict.required = required->setting;
      auto op = interpolate_string_field(*required->text, strict);
      r = co_await std::move(op);
    } else if (const auto* note = std::get_if<config::NoteHidden>(&slots[k])) {
      noting.hidden = note->into;
      noting.body_bytes = note->check;
    } else {
      auto op = resolve_each_marker(std::get<config::EachMarker>(slots[k]), noting);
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
