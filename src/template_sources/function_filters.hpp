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

 private:
  SystemClock clock_;
};

}  // namespace corvane::template_sources
