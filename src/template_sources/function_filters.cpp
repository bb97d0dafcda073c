/*
 * Runs a template filter by offering it to the text filters first and to the date filters second,
 * and turns the result into the engine's value or messages. Both public calls end in apply_with
 * and differ only in the clock they pass: the stored one, or one fixed at the given instant.
 */
#include "template_sources/function_filters.hpp"

#include <fmt/format.h>

#include "template_sources/date_functions.hpp"
#include "template_sources/text_functions.hpp"

namespace corvane::template_sources {

FunctionFilters::FunctionFilters() : clock_([] { return std::chrono::system_clock::now(); }) {}

FunctionFilters::FunctionFilters(SystemClock clock) : clock_(std::move(clock)) {}

std::expected<templates::TemplateValue, templates::Messages> FunctionFilters::apply(
    const templates::Filter& filter, const templates::TemplateValue& value) const {
  return apply_with(filter, value, clock_);
}

std::expected<templates::TemplateValue, templates::Messages> FunctionFilters::apply_at(
    const templates::Filter& filter, const templates::TemplateValue& value,
    std::chrono::system_clock::time_point now) const {
  return apply_with(filter, value, [now] { return now; });
}

std::expected<templates::TemplateValue, templates::Messages> FunctionFilters::apply_with(
    const templates::Filter& filter, const templates::TemplateValue& value,
    const SystemClock& clock) const {
  // An empty outcome means that the filter belongs to the other family, while an error is a filled
  // outcome. A text filter that fails therefore skips the date filters, and its own message is
  // returned.
  auto outcome = apply_text_filter(filter, value);
  if (!outcome) {
    // Each date filter reads the clock itself, as it is applied.
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         clock().time_since_epoch())
                         .count();
    outcome = apply_date_filter(filter, value, now);
  }
  if (!outcome) {
    return std::unexpected(templates::Messages{fmt::format("{}: not available", filter.name)});
  }
  if (!*outcome) return std::unexpected(templates::Messages{std::move(outcome->error())});
  return std::move(**outcome);
}

}  // namespace corvane::template_sources
