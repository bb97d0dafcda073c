#pragma once
// Instants read from date texts and from date expressions relative to now, in milliseconds since
// the Unix epoch.

#include <cstdint>
#include <optional>
#include <string_view>

namespace corvane::assertions {

// RFC 3339, RFC 2822, the naive forms "Y-m-dTH:M:S[.f]", "Y-m-d H:M:S[.f]", "Y-m-dTH:M",
// "Y-m-d H:M", "Y/m/d H:M:S", the dates "Y-m-d" and "Y/m/d" (UTC), 13 digits as epoch
// milliseconds and 10 digits as epoch seconds.
std::optional<std::int64_t> parse_datetime_text(std::string_view text);

// "now", "now+7d", "now-24h" (any case for "now") against `now_millis`, or a date text.
std::optional<std::int64_t> parse_date_expression(std::string_view text, std::int64_t now_millis);

}  // namespace corvane::assertions
