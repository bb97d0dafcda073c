#pragma once
// Spans written as a whole number and a unit word ("90s", "15m", "5 min", "-2w"), in milliseconds.

#include <cstdint>
#include <optional>
#include <string_view>

namespace corvane::templates {

// Milliseconds of a unit word: ms, s, m, h, d, w and their longer spellings; the empty word is
// seconds. Nothing for any other word (there is no month or year span).
std::optional<std::int64_t> span_unit_millis(std::string_view word);

// Nothing when the number is not a signed whole number, the unit is unknown or the product
// overflows.
std::optional<std::int64_t> parse_span(std::string_view text);

}  // namespace corvane::templates
