#pragma once
// The date, time and text filters of template pipelines, offered to the template engine through
// its ExtraFilters interface. The clock is injectable so that "now" can be fixed.

#include <expected>

#include "template_sources/clock.hpp"

#include "templates/template_value.hpp"

namespace corvane::template_sources {

class FunctionFilters final : public templates::ExtraFilters {
 public:
  // Reads the system clock for "now".
  FunctionFilters();
  explicit FunctionFilters(SystemClock clock);

  // Fails with "{name}: not available" for a filter that is neither a date nor a text filter.
  std::expected<templates::TemplateValue, templates::Messages> apply(
      const templates::Filter& filter, const templates::TemplateValue& value) const override;

  // The engine's call: "now" is the resolution's clock reading, so a run with an injected clock
  // sees the same time in its sources and its filters.
  std::expected<templates::TemplateValue, templates::Messages> apply_at(
      const templates::Filter& filter, const templates::TemplateValue& value,
      std::chrono::system_clock::time_point now) const override;

 private:
  std::expected<templates::TemplateValue, templates::Messages> apply_with(
      const templates::Filter& filter, const templates::TemplateValue& value,
      const SystemClock& clock) const;

  SystemClock clock_;
};

}  // namespace corvane::template_sources
