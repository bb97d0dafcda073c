/*
 * Writes time points as UTC text and reads such text back into an Instant. Reading consumes a
 * string_view from the front: the take_ helpers check one piece each and remove it on success, and
 * the first failure ends the parse with one of four fixed messages. Both public readers run the
 * same parse_text and differ only in its lenient flag, which loosens the offset and the end of the
 * text but not the date and time.
 */
#include "core/rfc3339.hpp"

#include <date/date.h>

#include <fmt/format.h>

#include "core/unicode_text.hpp"

namespace corvane::rfc3339 {
namespace {

constexpr std::string_view too_short = "premature end of input";
constexpr std::string_view invalid_chars = "input contains invalid characters";
constexpr std::string_view out_of_range = "input is out of range";
constexpr std::string_view trailing = "trailing input";

using Fault = std::unexpected<std::string>;

Fault fault(std::string_view message) { return Fault(std::string(message)); }

// Reads exactly `width` ASCII digits from the front of `s`.
std::expected<int, std::string> take_digits(std::string_view& s, std::size_t width) {
  // Length is checked before content, so "2x" read at width 4 is a premature end, not an invalid
  // character.
  if (s.size() < width) return fault(too_short);
  int value = 0;
  for (std::size_t i = 0; i < width; ++i) {
    if (s[i] < '0' || s[i] > '9') return fault(invalid_chars);
    value = value * 10 + (s[i] - '0');
  }
  s.remove_prefix(width);
  return value;
}

std::expected<void, std::string> take_char(std::string_view& s, char c) {
  if (s.empty()) return fault(too_short);
  if (s.front() != c) return fault(invalid_chars);
  s.remove_prefix(1);
  return {};
}

// A field read with take_digits and checked against its range.
std::expected<int, std::string> take_field(std::string_view& s, std::size_t width, int min,
                                           int max) {
  auto value = take_digits(s, width);
  // The range is looked at only once the digits were read, so a failed read keeps its own error.
  if (value && (*value < min || *value > max)) return fault(out_of_range);
  return value;
}

}  // namespace

std::string format_utc(std::chrono::system_clock::time_point t, Fraction fraction,
                       UtcMark mark) {
  using namespace std::chrono;
  // Flooring rather than truncating keeps since_midnight from being negative before 1970: one
  // second before the epoch gives 1969-12-31 and 86399 seconds, written 23:59:59.
  const auto day = date::floor<date::days>(t);
  const date::year_month_day ymd(day);
  const auto since_midnight = duration_cast<nanoseconds>(t - day);
  const auto secs = duration_cast<seconds>(since_midnight);
  const auto nanos = static_cast<std::uint32_t>((since_midnight - secs).count());
  const auto s = secs.count();

  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()),
                                static_cast<unsigned>(ymd.day()), s / 3600, s / 60 % 60, s % 60);
  switch (fraction) {
    case Fraction::None: break;
    case Fraction::Millis: out += fmt::format(".{:03}", nanos / 1'000'000); break;
    case Fraction::Micros: out += fmt::format(".{:06}", nanos / 1'000); break;
    case Fraction::Nanos: out += fmt::format(".{:09}", nanos); break;
    case Fraction::Auto:
      // 250000000 ns gives .250, 250000 ns gives .000250 and 1 ns gives .000000001. The coarser
      // unit is tested first, since whole milliseconds are whole microseconds too.
      if (nanos == 0) break;
      if (nanos % 1'000'000 == 0) {
        out += fmt::format(".{:03}", nanos / 1'000'000);
      } else if (nanos % 1'000 == 0) {
        out += fmt::format(".{:06}", nanos / 1'000);
      } else {
        out += fmt::format(".{:09}", nanos);
      }
      break;
  }
  out += mark == UtcMark::Z ? "Z" : "+00:00";
  return out;
}

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

void skip_blanks(std::string_view& s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
}

// Only looks; the caller removes the three bytes.
bool starts_with_utc_word(std::string_view s) {
  return text::starts_with_ascii_nocase(s, "utc");
}

// The strict form, or with `lenient` the database-row form: blanks before the offset and at the
// end, "UTC" for the zero offset, and the offset's minutes after ":", a blank or nothing.
std::expected<Instant, std::string> parse_text(std::string_view s, bool lenient) {
  // Fields are range-checked as they are read, as the error order depends on it: a month of 13
  // is out of range even when the text breaks down later.
  const auto year = take_digits(s, 4);
  // The helpers' expected has another value type, so the error is wrapped again to be returned
  // from here.
  if (!year) return Fault(year.error());
  if (auto r = take_char(s, '-'); !r) return Fault(r.error());
  const auto month = take_field(s, 2, 1, 12);
  if (!month) return Fault(month.error());
  if (auto r = take_char(s, '-'); !r) return Fault(r.error());
  // Only the general bound: February 30 passes here and is refused by ymd.ok() once the whole text
  // has been read, so a syntax error later in the text is reported first.
  const auto day = take_field(s, 2, 1, 31);
  if (!day) return Fault(day.error());

  if (s.empty()) return fault(too_short);
  if (s.front() != 'T' && s.front() != 't' && s.front() != ' ') return fault(invalid_chars);
  s.remove_prefix(1);

  const auto hour = take_field(s, 2, 0, 23);
  if (!hour) return Fault(hour.error());
  if (auto r = take_char(s, ':'); !r) return Fault(r.error());
  const auto minute = take_field(s, 2, 0, 59);
  if (!minute) return Fault(minute.error());
  if (auto r = take_char(s, ':'); !r) return Fault(r.error());
  const auto second = take_field(s, 2, 0, 60);
  if (!second) return Fault(second.error());

  std::uint32_t nanos = 0;
  if (!s.empty() && s.front() == '.') {
    s.remove_prefix(1);
    if (s.empty()) return fault(too_short);
    if (s.front() < '0' || s.front() > '9') return fault(invalid_chars);
    // The weight of the first fractional digit in nanoseconds: ".25" adds 2 * 100000000 and 5 *
    // 10000000, giving 250000000. Nine digits reach at most 999999999, which fits 32 bits.
    std::uint32_t scale = 100'000'000;
    while (!s.empty() && s.front() >= '0' && s.front() <= '9') {
      nanos += static_cast<std::uint32_t>(s.front() - '0') * scale;
      scale /= 10;  // digits past the ninth add nothing
      s.remove_prefix(1);
    }
  }

  int offset_seconds = 0;
  // Blanks go before the empty check, so a time followed by nothing but blanks still fails as a
  // premature end: an offset is required in both forms.
  if (lenient) skip_blanks(s);
  if (s.empty()) return fault(too_short);
  if (s.front() == 'Z' || s.front() == 'z') {
    s.remove_prefix(1);
  } else if (lenient && starts_with_utc_word(s)) {
    s.remove_prefix(3);
  } else {
    int sign = 1;
    // The UTF-8 bytes of U+2212, three of them, so it is matched as a prefix and not through
    // front().
    constexpr std::string_view unicode_minus = "\xE2\x88\x92";
    if (s.front() == '+') {
      s.remove_prefix(1);
    } else if (s.front() == '-') {
      sign = -1;
      s.remove_prefix(1);
    } else if (s.starts_with(unicode_minus)) {
      sign = -1;
      s.remove_prefix(unicode_minus.size());
    } else {
      return fault(invalid_chars);
    }
    const auto offset_hours = take_digits(s, 2);
    if (!offset_hours) return Fault(offset_hours.error());
    if (!lenient) {
      if (auto r = take_char(s, ':'); !r) return Fault(r.error());
    } else if (!s.empty() && (s.front() == ':' || is_blank(s.front()))) {
      s.remove_prefix(1);
    }
    if (s.size() < 2) return fault(too_short);
    const bool digits = s[0] >= '0' && s[0] <= '9' && s[1] >= '0' && s[1] <= '9';
    if (!digits) return fault(invalid_chars);
    // A first digit of 6 or more means 60 minutes or more.
    if (s[0] >= '6') return fault(out_of_range);
    const int offset_minutes = (s[0] - '0') * 10 + (s[1] - '0');
    s.remove_prefix(2);
    // The hours' range is checked after the minutes, so "+24:0x" reports invalid characters and
    // "+24:00" out of range.
    if (*offset_hours > 23) return fault(out_of_range);
    // The sign covers hours and minutes together: "-02:30" is -(7200 + 1800) = -9000 seconds.
    offset_seconds = sign * (*offset_hours * 3600 + offset_minutes * 60);
  }
  if (lenient) skip_blanks(s);
  if (!s.empty()) return fault(trailing);

  const date::year_month_day ymd{date::year{*year}, date::month{static_cast<unsigned>(*month)},
                                 date::day{static_cast<unsigned>(*day)}};
  if (!ymd.ok()) return fault(out_of_range);
  // A leap second (60) reads as the first second of the next minute.
  const auto local = date::sys_days(ymd) + std::chrono::hours(*hour) +
                     std::chrono::minutes(*minute) + std::chrono::seconds(*second);
  // The offset is how far local time is ahead of UTC, so it is subtracted: 12:00+02:00 is 10:00
  // UTC. The fraction is unaffected, as offsets are whole seconds.
  return Instant{local - std::chrono::seconds(offset_seconds), nanos};
}

}  // namespace

std::expected<Instant, std::string> parse(std::string_view text) { return parse_text(text, false); }

std::expected<Instant, std::string> parse_lenient(std::string_view text) {
  return parse_text(text, true);
}

}  // namespace corvane::rfc3339
