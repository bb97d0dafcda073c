#pragma once
// Settings of the `extract_with_css` transform: text, an attribute or inner HTML taken from the
// elements of an HTML document that a CSS selector matches.

#include <optional>
#include <string>

#include "config/model/record.hpp"

namespace corvane::config {

#define EXTRACT_WITH_CSS_FIELDS(F)                                                                 \
  F(std::string, value, )                                                                          \
  F(std::string, selector, )                                                                       \
  F(std::string, key, )                                                                            \
  F(std::optional<std::string>, attribute, .omit_when_absent())                                    \
  F(std::optional<bool>, html, .omit_when_absent())                                                \
  F(std::optional<bool>, all, .omit_when_absent())
struct ExtractWithCss {
  CORVANE_RECORD_FIELDS(EXTRACT_WITH_CSS_FIELDS)
  bool operator==(const ExtractWithCss&) const = default;
};

}  // namespace corvane::config
