#pragma once
// Settings of the `extract_with_css` transform: text, an attribute or inner HTML taken from the
// elements of an HTML document that a CSS selector matches.

#include <optional>
#include <string>

#include "config/model/record.hpp"

namespace corvane::config {

#define EXTRACT_WITH_CSS_FIELDS(F)                                                                 \
  F(std::string, value, .doc("JSON path of the HTML text; empty for the whole data"))              \
  F(std::string, selector, .doc("CSS selector"))                                                   \
  F(std::string, key, .doc("Key under which the result is written"))                               \
  F(std::optional<std::string>, attribute, .omit_when_absent()                                     \
    .doc("Attribute taken instead of the text"))                                                   \
  F(std::optional<bool>, html, .omit_when_absent().doc("Take the inner HTML instead of the text")) \
  F(std::optional<bool>, all, .omit_when_absent()                                                  \
    .doc("Every match as an array instead of the first"))
struct ExtractWithCss {
  CORVANE_RECORD_FIELDS(EXTRACT_WITH_CSS_FIELDS)
  bool operator==(const ExtractWithCss&) const = default;
};

}  // namespace corvane::config
