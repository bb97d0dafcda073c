#pragma once
// Tables of filter steps for the date and text filter tests: one step on one input, the outcome as
// one text.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "template_sources/function_filters.hpp"

namespace corvane::template_sources::testing {

struct Case {
  std::string_view step;
  std::string_view input;
  std::string_view expected;
};

// The value's text ("bool:true"/"bool:false" for booleans), or "error: " and the first message.
inline std::string run_step(const FunctionFilters& filters, std::string_view step,
                            templates::TemplateValue value) {
  auto filter = templates::parse_filter(step);
  if (!filter) return "parse error: " + filter.error();
  auto out = filters.apply(*filter, value);
  if (!out) return "error: " + out.error().front();
  if (const auto* b = std::get_if<bool>(&*out)) return *b ? "bool:true" : "bool:false";
  return templates::value_text(*out);
}

inline void check_steps(const FunctionFilters& filters, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(run_step(filters, c.step, std::string(c.input)), c.expected)
        << c.step << " of " << c.input;
  }
}

}  // namespace corvane::template_sources::testing
