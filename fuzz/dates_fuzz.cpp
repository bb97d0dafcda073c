// libFuzzer target for date texts: the parts of the input are a date text, a strftime-style
// format, a zone name and a date filter step. Every reader of date texts and durations either
// reads or refuses; RFC 3339 instants written back read to the same instant, durations written
// by the message form read back to the same length, and the date filters give a value or a
// message.

#include <chrono>
#include <string>

#include "assertions/date_text.hpp"
#include "core/duration_text.hpp"
#include "core/rfc3339.hpp"
#include "fuzz_support.hpp"
#include "template_sources/date_functions.hpp"
#include "templates/span.hpp"
#include "templates/template_value.hpp"

using corvane::fuzz::check;
namespace ts = corvane::template_sources;

namespace {

constexpr std::int64_t now_ms = 1'767'225'600'000;

void rfc3339_round_trip(std::string_view text) {
  auto instant = corvane::rfc3339::parse(text);
  if (!instant) {
    check(!instant.error().empty(), "empty RFC 3339 error", text);
    return;
  }
  // The clock counts nanoseconds in 64 bits: instants beyond about 292 years from 1970 have no
  // time point to write.
  const auto seconds = instant->seconds.time_since_epoch().count();
  if (seconds < -9'000'000'000LL || seconds > 9'000'000'000LL) return;
  const auto point = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          instant->seconds.time_since_epoch() + std::chrono::nanoseconds(instant->nanos)));
  const auto written = corvane::rfc3339::format_utc(point, corvane::rfc3339::Fraction::Nanos,
                                                    corvane::rfc3339::UtcMark::Z);
  auto back = corvane::rfc3339::parse(written);
  check(back.has_value() && *back == *instant, "written RFC 3339 reads differently", written);
}

void duration_round_trip(std::string_view text) {
  for (auto grammar : {corvane::setting_durations, corvane::http_durations,
                       corvane::delay_durations}) {
    auto d = corvane::parse_duration(text, grammar);
    if (!d) {
      check(!d.error().empty(), "empty duration error", text);
      continue;
    }
    (void)d->whole_millis();
    (void)d->to_chrono();
    const auto written = corvane::format_duration(*d);
    auto back = corvane::parse_duration(written, corvane::setting_durations);
    check(back.has_value() && *back == *d, "written duration reads differently", written);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parts = corvane::fuzz::split_parts(corvane::fuzz::as_text(data, size), 4);
  const std::string_view text = parts[0];

  rfc3339_round_trip(text);
  duration_round_trip(text);
  (void)corvane::templates::parse_span(text);
  (void)corvane::assertions::parse_datetime_text(text);
  (void)corvane::assertions::parse_date_expression(text, now_ms);
  (void)ts::parse_date_expression(text, now_ms);

  const auto instant = ts::parse_datetime_text(text);
  const std::optional<std::string_view> zone =
      parts[2].empty() ? std::nullopt : std::optional<std::string_view>(parts[2]);
  auto formatted = ts::format_instant(instant.value_or(now_ms), parts[1], zone);
  if (!formatted) check(!formatted.error().empty(), "empty format error", parts[1]);

  if (auto filter = corvane::templates::parse_filter(parts[3]); filter) {
    const corvane::templates::TemplateValue value = std::string(text);
    if (auto out = ts::apply_date_filter(*filter, value, now_ms); out && !*out) {
      check(!out->error().empty(), "empty date filter error", parts[3]);
    }
  }
  return 0;
}
