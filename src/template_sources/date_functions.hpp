#pragma once
// The date and time vocabulary of template pipelines: readers of date texts and spans, the
// strftime-style formatter, and the twelve date filters. Instants are signed milliseconds since
// the Unix epoch; a zone only decides how an instant is seen on a calendar.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "templates/template_value.hpp"

namespace corvane::template_sources {

// RFC 3339, RFC 2822, a few layouts without offset (read as UTC), plain dates (midnight UTC),
// and 10 or 13 ASCII digits as epoch seconds or milliseconds. Surrounding white space and double
// quotes are ignored. Nothing when no reading fits.
std::optional<std::int64_t> parse_datetime_text(std::string_view text);

// "now", "now+SPAN", "now-SPAN" (any ASCII case) against `now_ms`, else parse_datetime_text.
std::optional<std::int64_t> parse_date_expression(std::string_view text, std::int64_t now_ms);

// Renders strftime-style directives (%Y %m %d %H %M %S %.3f %z %:z %Z %% and the other common
// ones) in the zone, or in UTC without one. Fails with "unknown timezone '<name>'",
// "<ms> is not a valid instant" or an unsupported-directive message.
std::expected<std::string, std::string> format_instant(std::int64_t instant, std::string_view format,
                                                       std::optional<std::string_view> zone);

// Applies a date filter (epoch, days_since, date_format, date_tz, date_add, date_sub, start_of,
// end_of, date_part, is_weekend, since, until) with `now_ms` as the current time. Nothing when
// the filter is not one of them.
std::optional<std::expected<templates::TemplateValue, std::string>> apply_date_filter(
    const templates::Filter& filter, const templates::TemplateValue& value, std::int64_t now_ms);

}  // namespace corvane::template_sources
