/*
 * Turns date texts into instants and applies the date filters of templates to them. An instant is
 * a count of UTC milliseconds since 1970; parse_datetime_text produces it by trying several
 * notations in turn. Filters that depend on a zone shift the instant to local milliseconds, do
 * calendar work on that number as if it were UTC, and convert back through local_to_instant where
 * the result is again an instant. Keep the two kinds of number apart, since both are plain 64-bit
 * integers. Errors travel as text and get the filter's name in front in apply_date_filter.
 */
#include "template_sources/date_functions.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <exception>

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>

#include "core/rfc3339.hpp"
#include "core/unicode_text.hpp"
#include "templates/span.hpp"

namespace corvane::template_sources {

namespace {

using templates::Filter;
using templates::TemplateValue;

constexpr std::int64_t kSecond = 1'000;
constexpr std::int64_t kMinute = 60 * kSecond;
constexpr std::int64_t kHour = 60 * kMinute;
constexpr std::int64_t kDay = 24 * kHour;

// Rounds toward minus infinity, where plain division rounds toward zero. Times before 1970 need
// this: floor_div(-1, 1000) is -1, while -1 / 1000 is 0. The divisor must not be zero.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// For a positive b the result lies in 0 to b - 1, also for a negative a: floor_mod(-1, 7) is -1 -
// (-1 * 7) = 6.
std::int64_t floor_mod(std::int64_t a, std::int64_t b) { return a - floor_div(a, b) * b; }

// The calendar the date library can represent; instants beyond it are refused, never wrapped.
std::int64_t days_from_civil(int y, unsigned m, unsigned d) {
  return date::sys_days{date::year{y} / date::month{m} / date::day{d}}.time_since_epoch().count();
}
const std::int64_t kMinMillis = days_from_civil(-32767, 1, 1) * kDay;
// The last millisecond of the final day: the start of the day after it, less one.
const std::int64_t kMaxMillis = (days_from_civil(32767, 12, 31) + 1) * kDay - 1;

bool in_calendar(std::int64_t ms) { return ms >= kMinMillis && ms <= kMaxMillis; }

struct Civil {
  int year;
  unsigned month;
  unsigned day;
  std::int64_t days;       // since 1970-01-01
  std::int64_t ms_of_day;  // 0 .. 86'399'999
};

// Callers pass values inside the calendar. The floored day keeps ms_of_day non-negative: -1 gives
// day -1, which is 1969-12-31, and 86'399'999 ms.
Civil civil_of(std::int64_t ms) {
  const std::int64_t days = floor_div(ms, kDay);
  const date::year_month_day ymd{date::sys_days{date::days{days}}};
  return {static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
          static_cast<unsigned>(ymd.day()), days, ms - days * kDay};
}

// ISO weekday, 1 = Monday .. 7 = Sunday.
unsigned iso_weekday(std::int64_t days) {
  return static_cast<unsigned>(floor_mod(days + 3, 7)) + 1;  // 1970-01-01 was a Thursday
}

std::string ascii_lower_trimmed(std::string_view s) {
  return text::ascii_lower(text::trim_unicode_whitespace(s));
}

// ---------------------------------------------------------------------------------------------
// Reading date texts.

class Scanner {
 public:
  // A cursor over a text that the caller must keep alive. The readers consume what they match, and
  // a literal or digit run that does not match leaves the position where it was.
  explicit Scanner(std::string_view s) : s_(s) {}
  bool done() const { return pos_ == s_.size(); }
  bool literal(char c) {
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  // Between min and max ASCII digits.
  std::optional<std::int64_t> digits(std::size_t min, std::size_t max) {
    std::size_t n = 0;
    std::int64_t v = 0;
    // Greedy up to max; a further digit stays unread and makes the next step of the caller fail.
    // With max 2, "123" yields 12 and leaves "3".
    while (pos_ + n < s_.size() && n < max && s_[pos_ + n] >= '0' && s_[pos_ + n] <= '9') {
      v = v * 10 + (s_[pos_ + n] - '0');
      ++n;
      if (v > 1'000'000'000'000LL) return std::nullopt;
    }
    // pos_ moves after this check, so too short a run consumes nothing.
    if (n < min) return std::nullopt;
    pos_ += n;
    return v;
  }
  std::optional<std::int64_t> year() {
    bool negative = false;
    // The sign belongs to the year, so "-0044-03-15" reads as year -44, with the next dash left as
    // a separator.
    if (literal('-')) {
      negative = true;
    } else {
      literal('+');
    }
    auto y = digits(1, 9);
    if (!y) return std::nullopt;
    return negative ? -*y : *y;
  }
  // An optional "." with one to nine digits, as nanoseconds.
  std::optional<std::int64_t> fraction() {
    // No dot means a fraction of zero, which is success; a dot without a digit after it is an
    // error.
    if (pos_ >= s_.size() || s_[pos_] != '.') return 0;
    ++pos_;
    std::size_t n = 0;
    std::int64_t v = 0;
    while (pos_ < s_.size() && n < 9 && s_[pos_] >= '0' && s_[pos_] <= '9') {
      v = v * 10 + (s_[pos_] - '0');
      ++pos_;
      ++n;
    }
    if (n == 0) return std::nullopt;
    // Scales to nine digits: ".5" has n = 1 and v = 5, and eight multiplications give 500'000'000
    // ns.
    for (std::size_t k = n; k < 9; ++k) v *= 10;
    return v;
  }
  void skip_blanks() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t')) ++pos_;
  }
  std::string_view word() {
    const std::size_t start = pos_;
    while (pos_ < s_.size() && ((s_[pos_] >= 'a' && s_[pos_] <= 'z') ||
                                (s_[pos_] >= 'A' && s_[pos_] <= 'Z'))) {
      ++pos_;
    }
    return s_.substr(start, pos_ - start);
  }
  std::string_view rest() const { return s_.substr(pos_); }
  std::size_t position() const { return pos_; }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
};

std::optional<std::int64_t> civil_millis(std::int64_t y, std::int64_t mo, std::int64_t d,
                                         std::int64_t h, std::int64_t mi, std::int64_t s,
                                         std::int64_t nanos) {
  // Bounds the values before the narrowing casts below. Hour, minute and second are tested from
  // above only, which relies on callers passing unsigned digit runs. A leap second written as 60
  // is refused.
  if (y < -32767 || y > 32767 || mo < 1 || mo > 12 || d < 1 || h > 23 || mi > 59 || s > 59) {
    return std::nullopt;
  }
  const date::year_month_day ymd{date::year{static_cast<int>(y)},
                                 date::month{static_cast<unsigned>(mo)},
                                 date::day{static_cast<unsigned>(d)}};
  // Catches days the month does not have, such as 30 February or 29 February of a common year.
  if (!ymd.ok()) return std::nullopt;
  const std::int64_t days = date::sys_days{ymd}.time_since_epoch().count();
  // Digits beyond the millisecond are cut, not rounded: 123'999'999 ns becomes 123 ms.
  return days * kDay + h * kHour + mi * kMinute + s * kSecond + nanos / 1'000'000;
}

// Layouts without an offset: 'Y' a year, 'm' 'd' 'H' 'M' 'S' one or two digits, 'f' an optional
// fraction; every other character stands for itself. The whole text must match.
std::optional<std::int64_t> read_layout(std::string_view text, std::string_view layout) {
  Scanner sc(text);
  // Fields a layout does not mention keep these defaults, so "Y-m-d" alone means midnight at the
  // start of that day.
  std::int64_t y = 0, mo = 1, d = 1, h = 0, mi = 0, s = 0, nanos = 0;
  for (char c : layout) {
    std::optional<std::int64_t> v;
    switch (c) {
      case 'Y': v = sc.year(); if (v) y = *v; break;
      case 'm': v = sc.digits(1, 2); if (v) mo = *v; break;
      case 'd': v = sc.digits(1, 2); if (v) d = *v; break;
      case 'H': v = sc.digits(1, 2); if (v) h = *v; break;
      case 'M': v = sc.digits(1, 2); if (v) mi = *v; break;
      case 'S': v = sc.digits(1, 2); if (v) s = *v; break;
      case 'f': v = sc.fraction(); if (v) nanos = *v; break;
      // The 0 is just a sign of success; without it a matched separator would look like a failed
      // field below.
      default: if (sc.literal(c)) v = 0; break;
    }
    if (!v) return std::nullopt;
  }
  // Refuses trailing text. This is also why "2024-06-15 10:30" fails under "Y-m-d" and goes on to
  // the layout that has a time.
  if (!sc.done()) return std::nullopt;
  return civil_millis(y, mo, d, h, mi, s, nanos);
}

// Reads texts like "Sat, 15 Jun 2024 10:30:00 -0400". Weekday and seconds are optional, the zone
// is required. The steps follow the order of the text, because each one leaves the scanner where
// the next must start.
std::optional<std::int64_t> read_rfc2822(std::string_view text) {
  static constexpr std::array<std::string_view, 12> months = {
      "jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
  static constexpr std::array<std::string_view, 7> weekdays = {"mon", "tue", "wed", "thu",
                                                               "fri", "sat", "sun"};
  Scanner sc(text);
  sc.skip_blanks();
  if (auto w = ascii_lower_trimmed(sc.word()); !w.empty()) {
    // The name has to be a known weekday with a comma after it, but it is not compared with the
    // date itself.
    if (std::find(weekdays.begin(), weekdays.end(), w) == weekdays.end()) return std::nullopt;
    sc.skip_blanks();
    if (!sc.literal(',')) return std::nullopt;
    sc.skip_blanks();
  }
  auto day = sc.digits(1, 2);
  if (!day) return std::nullopt;
  sc.skip_blanks();
  const auto month_word = ascii_lower_trimmed(sc.word());
  auto month_it = std::find(months.begin(), months.end(), month_word);
  if (month_it == months.end()) return std::nullopt;
  sc.skip_blanks();
  const std::size_t year_start = sc.position();
  auto year = sc.digits(2, 9);
  if (!year) return std::nullopt;
  // The number of digits written, not the value, decides below whether a century is added: "0024"
  // stays year 24, while "24" becomes 2024.
  const std::size_t year_digits = sc.position() - year_start;
  sc.skip_blanks();
  auto h = sc.digits(2, 2);
  if (!h || !sc.literal(':')) return std::nullopt;
  auto mi = sc.digits(2, 2);
  if (!mi) return std::nullopt;
  std::int64_t s = 0;
  if (sc.literal(':')) {
    auto sv = sc.digits(2, 2);
    if (!sv) return std::nullopt;
    s = *sv;
  }
  sc.skip_blanks();
  std::int64_t offset_minutes = 0;
  const std::string_view rest = sc.rest();
  if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
    const bool negative = sc.literal('-');
    if (!negative) sc.literal('+');
    auto hhmm = sc.digits(4, 4);
    if (!hhmm) return std::nullopt;
    // Splits the four digits into hours and minutes: 0530 gives 5 * 60 + 30 = 330.
    offset_minutes = (*hhmm / 100) * 60 + *hhmm % 100;
    if (negative) offset_minutes = -offset_minutes;
  } else {
    const auto zone = ascii_lower_trimmed(sc.word());
    struct Named { std::string_view name; int hours; };
    static constexpr Named named[] = {{"ut", 0}, {"gmt", 0}, {"z", 0}, {"edt", -4}, {"est", -5},
                                      {"cdt", -5}, {"cst", -6}, {"mdt", -6}, {"mst", -7},
                                      {"pdt", -7}, {"pst", -8}};
    bool found = false;
    for (const auto& n : named) {
      if (zone == n.name) {
        offset_minutes = n.hours * 60;
        found = true;
      }
    }
    // Military single letters carry no reliable meaning: read as UTC.
    if (!found && !(zone.size() == 1 && zone != "j")) return std::nullopt;
  }
  sc.skip_blanks();
  if (!sc.done()) return std::nullopt;
  // With two digits, 49 becomes 2049 and 50 becomes 1950; with three, 105 becomes 2005.
  std::int64_t y = *year;
  // Two- and three-digit years of the obsolete syntax.
  if (year_digits == 2 && y < 50) {
    y += 2000;
  } else if (year_digits <= 3) {
    y += 1900;
  }
  auto local = civil_millis(y, (month_it - months.begin()) + 1, *day, *h, *mi, s, 0);
  if (!local) return std::nullopt;
  // The offset says how far the local clock is ahead of UTC, so it is subtracted: 10:30 at -0400
  // is 10:30 + 240 minutes = 14:30 UTC.
  return *local - offset_minutes * kMinute;
}

// ---------------------------------------------------------------------------------------------
// Zones and local date-times (local milliseconds since 1970-01-01 on the zone's clock).

std::expected<const date::time_zone*, std::string> find_zone(std::string_view name) {
  // locate_zone reports an unknown name by throwing; the exception is turned into an error text
  // here so that callers deal with one kind of failure.
  try {
    return date::locate_zone(std::string(name));
  } catch (const std::exception&) {
    return std::unexpected(fmt::format("unknown timezone '{}'", name));
  }
}

// An instant as a zone's clock shows it. local_ms is the instant plus the offset, and the defaults
// describe UTC.
struct LocalView {
  std::int64_t local_ms = 0;
  std::int64_t offset_seconds = 0;
  std::string abbreviation = "UTC";
};

std::expected<LocalView, std::string> to_local_datetime(std::int64_t instant,
                                                        std::optional<std::string_view> zone) {
  // The range test comes before the zone lookup and the calendar arithmetic, which rely on
  // representable dates.
  if (!in_calendar(instant)) return std::unexpected(fmt::format("{} is not a valid instant", instant));
  if (!zone) return LocalView{instant, 0, "UTC"};
  auto tz = find_zone(*zone);
  if (!tz) return std::unexpected(tz.error());
  // The offset is asked for at this very instant, since it changes over the year: New York has
  // -14'400 seconds in June and -18'000 in January.
  const auto info = (*tz)->get_info(date::sys_time<std::chrono::milliseconds>{
      std::chrono::milliseconds{instant}});
  LocalView view{instant + info.offset.count() * kSecond, info.offset.count(), info.abbrev};
  // Checked a second time because the offset can push an instant near either end of the calendar
  // past it.
  if (!in_calendar(view.local_ms)) {
    return std::unexpected(fmt::format("{} is not a valid instant", instant));
  }
  return view;
}

std::string local_text(std::int64_t local_ms) {
  const Civil c = civil_of(local_ms);
  const std::int64_t secs = c.ms_of_day / kSecond;
  std::string out = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", c.year, c.month, c.day,
                                secs / 3600, secs / 60 % 60, secs % 60);
  if (c.ms_of_day % kSecond) out += fmt::format(".{:03}", c.ms_of_day % kSecond);
  return out;
}

// The inverse of to_local_datetime, with two cases that direction lacks: a local time can be
// missing or occur twice. In New York, 02:30 on 2024-03-10 is skipped, so shift 30 finds 03:00,
// which is 07:00 UTC. On 2024-11-03, 01:30 occurs twice and the first offset, -4 hours, gives
// 05:30 UTC.
std::expected<std::int64_t, std::string> local_to_instant(std::int64_t local_ms,
                                                          std::optional<std::string_view> zone) {
  if (!zone) return local_ms;
  auto tz = find_zone(*zone);
  if (!tz) return std::unexpected(tz.error());
  // A local time that the clock skipped moves forward minute by minute, up to three hours.
  for (std::int64_t shift = 0; shift <= 180; ++shift) {
    const std::int64_t candidate = local_ms + shift * kMinute;
    // The zone lookup takes whole seconds; the milliseconds stay in candidate and return with the
    // result.
    const std::int64_t secs = floor_div(candidate, kSecond);
    const auto info = (*tz)->get_info(date::local_seconds{std::chrono::seconds{secs}});
    if (info.result == date::local_info::nonexistent) continue;
    // Unique, or ambiguous: the earlier instant, under the offset in force before the change.
    return candidate - info.first.offset.count() * kSecond;
  }
  return std::unexpected(
      fmt::format("'{}' does not exist in timezone '{}'", local_text(local_ms), *zone));
}

// ---------------------------------------------------------------------------------------------
// Calendar units of start_of and end_of.

struct CalendarUnit {
  std::int64_t fixed_ms = 0;  // for the clock units and day/week (added as days)
  int months = 0;             // for month, quarter and year
  bool days = false;          // fixed_ms counts calendar days
};

// The start of a unit together with its length, so that advance_one can step to the next start
// without reading the unit's name again.
struct Truncated {
  std::int64_t start = 0;
  CalendarUnit unit;
};

// Works on local milliseconds, so a day starts at midnight on the zone's clock. A bare "m" means
// minute; a month has to be spelled out. Unit names are matched after trimming and lower-casing,
// and an unknown one gives an error that lists the choices.
std::expected<Truncated, std::string> truncate_to_unit(std::int64_t local_ms, std::string_view word) {
  const std::string w = ascii_lower_trimmed(word);
  auto floor_to = [&](std::int64_t step) { return floor_div(local_ms, step) * step; };
  if (w == "ms" || w == "millisecond" || w == "milliseconds") return Truncated{local_ms, {1}};
  if (w == "s" || w == "second" || w == "seconds") return Truncated{floor_to(kSecond), {kSecond}};
  if (w == "m" || w == "min" || w == "minute" || w == "minutes") {
    return Truncated{floor_to(kMinute), {kMinute}};
  }
  if (w == "h" || w == "hour" || w == "hours") return Truncated{floor_to(kHour), {kHour}};
  if (w == "d" || w == "day" || w == "days") return Truncated{floor_to(kDay), {kDay, 0, true}};
  const Civil c = civil_of(local_ms);
  if (w == "w" || w == "week" || w == "weeks") {
    // Weeks start on Monday: a Saturday has weekday 6, so five days are taken off, and 2024-06-15
    // goes back to 2024-06-10. Near the lower end of the calendar this can leave it, hence the
    // check that follows.
    const std::int64_t start = (c.days - (iso_weekday(c.days) - 1)) * kDay;
    if (!in_calendar(start)) return std::unexpected(std::string("cannot truncate to week"));
    return Truncated{start, {7 * kDay, 0, true}};
  }
  struct Span { std::string_view name; std::initializer_list<std::string_view> words; int months; };
  const Span spans[] = {{"month", {"month", "months"}, 1},
                        {"quarter", {"q", "quarter", "quarters"}, 3},
                        {"year", {"y", "year", "years"}, 12}};
  for (const auto& span : spans) {
    if (std::find(span.words.begin(), span.words.end(), w) == span.words.end()) continue;
    unsigned month = c.month;
    // Integer division groups the months by three: August gives (8 - 1) / 3 * 3 + 1 = 7, July.
    if (span.months == 3) month = (c.month - 1) / 3 * 3 + 1;
    if (span.months == 12) month = 1;
    const std::int64_t start = days_from_civil(c.year, month, 1) * kDay;
    if (!in_calendar(start)) {
      return std::unexpected(fmt::format("cannot truncate to {}", span.name));
    }
    // fixed_ms stays 0 because these units vary in length; the non-zero months value makes
    // advance_one count months instead.
    return Truncated{start, {0, span.months}};
  }
  return std::unexpected(fmt::format(
      "'{}' is not a unit \u2014 use second, minute, hour, day, week, month, quarter or year", w));
}

// Expects the start of a unit as truncate_to_unit gives it. Gives nothing when the next start lies
// beyond the calendar, which is the case for the calendar's last day and last year.
std::optional<std::int64_t> advance_one(std::int64_t local_start, const CalendarUnit& unit) {
  if (unit.months == 0) {
    const std::int64_t out = local_start + unit.fixed_ms;
    return in_calendar(out) ? std::optional(out) : std::nullopt;
  }
  const Civil c = civil_of(local_start);
  // Counts months from year 0 so that a year change needs no special case: October 2024 plus a
  // quarter is 24288 + 9 + 3 = 24300, which divides into year 2025 and remainder 0, January.
  const std::int64_t index = static_cast<std::int64_t>(c.year) * 12 + (c.month - 1) + unit.months;
  const std::int64_t year = floor_div(index, 12);
  if (year > 32767) return std::nullopt;
  // Day 1 is fixed here, which loses nothing because month, quarter and year starts fall on the
  // first.
  const std::int64_t out =
      days_from_civil(static_cast<int>(year), static_cast<unsigned>(floor_mod(index, 12) + 1), 1) *
          kDay +
      c.ms_of_day;
  return in_calendar(out) ? std::optional(out) : std::nullopt;
}

// ISO 8601 week number of a local date.
unsigned iso_week(const Civil& c) {
  // A year has 53 ISO weeks when it starts on a Thursday, or on a Wednesday in a leap year.
  auto weeks_in_year = [](int y) {
    const unsigned jan1 = iso_weekday(days_from_civil(y, 1, 1));
    const bool leap = date::year{y}.is_leap();
    return (jan1 == 4 || (leap && jan1 == 3)) ? 53 : 52;
  };
  const std::int64_t doy = c.days - days_from_civil(c.year, 1, 1) + 1;
  // Can come out as 0 or as one week too many at the edges of a year; the two tests below correct
  // that. For Friday 2021-01-01 it is (1 - 5 + 10) / 7 = 0, so the date takes the last week of
  // 2020, which is 53.
  const std::int64_t week = (doy - iso_weekday(c.days) + 10) / 7;
  if (week < 1) return weeks_in_year(c.year - 1);
  // For Monday 2024-12-30 the formula gives (365 - 1 + 10) / 7 = 53, but 2024 has 52 weeks, so the
  // day belongs to week 1 of 2025.
  if (week > weeks_in_year(c.year)) return 1;
  return static_cast<unsigned>(week);
}

// Takes local milliseconds, so the caller chooses the zone beforehand. Parts are whole numbers,
// returned as double because that is what a template number holds. As in truncate_to_unit, "m" is
// the minute; weekdays run from 1 for Monday to 7 for Sunday.
std::expected<double, std::string> date_part(std::int64_t local_ms, std::string_view word) {
  const std::string w = ascii_lower_trimmed(word);
  const Civil c = civil_of(local_ms);
  auto is = [&](std::initializer_list<std::string_view> words) {
    return std::find(words.begin(), words.end(), w) != words.end();
  };
  if (is({"y", "year", "years"})) return c.year;
  if (is({"q", "quarter", "quarters"})) return (c.month - 1) / 3 + 1;
  if (is({"month", "months"})) return c.month;
  if (is({"d", "day", "days", "day_of_month"})) return c.day;
  if (is({"h", "hour", "hours"})) return static_cast<double>(c.ms_of_day / kHour);
  if (is({"m", "min", "minute", "minutes"})) return static_cast<double>(c.ms_of_day / kMinute % 60);
  if (is({"s", "sec", "second", "seconds"})) return static_cast<double>(c.ms_of_day / kSecond % 60);
  if (is({"ms", "millisecond", "milliseconds"})) return static_cast<double>(c.ms_of_day % kSecond);
  if (is({"dow", "weekday", "day_of_week"})) return iso_weekday(c.days);
  if (is({"w", "week", "weeks", "iso_week"})) return iso_week(c);
  if (is({"doy", "day_of_year"})) {
    return static_cast<double>(c.days - days_from_civil(c.year, 1, 1) + 1);
  }
  return std::unexpected(fmt::format(
      "'{}' is not a date part \u2014 use year, quarter, month, day, hour, minute, second, "
      "millisecond, weekday, week or day_of_year",
      w));
}

// ---------------------------------------------------------------------------------------------
// Formatting.

constexpr std::array<std::string_view, 7> kWeekdayNames = {
    "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};
constexpr std::array<std::string_view, 12> kMonthNames = {
    "January", "February", "March",     "April",   "May",      "June",
    "July",    "August",   "September", "October", "November", "December"};

// The sign is split off first so that the divisions work on a non-negative number: -12'600 gives
// "-03:30". Seconds in an offset, which some historical zones have, are dropped.
std::string offset_text(std::int64_t offset_seconds, bool colon) {
  const char sign = offset_seconds < 0 ? '-' : '+';
  const std::int64_t a = offset_seconds < 0 ? -offset_seconds : offset_seconds;
  return colon ? fmt::format("{}{:02}:{:02}", sign, a / 3600, a / 60 % 60)
               : fmt::format("{}{:02}{:02}", sign, a / 3600, a / 60 % 60);
}

// Expands the '%' directives of a format. The calendar fields come from the local view, and just
// %s uses the instant itself, since a Unix time does not depend on the zone. An unknown directive
// or a trailing '%' fails the whole text instead of being copied through.
std::expected<std::string, std::string> render(std::int64_t instant, const LocalView& view,
                                               std::string_view format) {
  const Civil c = civil_of(view.local_ms);
  const std::int64_t hour = c.ms_of_day / kHour;
  const std::int64_t minute = c.ms_of_day / kMinute % 60;
  const std::int64_t second = c.ms_of_day / kSecond % 60;
  const std::int64_t millis = c.ms_of_day % kSecond;
  const unsigned wd = iso_weekday(c.days);
  const std::int64_t doy = c.days - days_from_civil(c.year, 1, 1) + 1;
  // The twelve-hour clock has no 0: hours 0 and 12 both show as 12, and 13 shows as 1.
  const std::int64_t hour12 = hour % 12 == 0 ? 12 : hour % 12;
  std::string out;
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') {
      out += format[i];
      continue;
    }
    // Remembers the '%' so that the error for an unknown directive can quote it with its padding
    // flag.
    const std::size_t start = i;
    if (++i >= format.size()) {
      return std::unexpected(std::string("format ends with a lone '%'"));
    }
    char pad = 0;  // 0: default, '-': none, '_': blanks, '0': zeros
    if (format[i] == '-' || format[i] == '_' || format[i] == '0') {
      pad = format[i];
      if (++i >= format.size()) return std::unexpected(std::string("format ends with a lone '%'"));
    }
    // Pads a number to a width; a flag in the format wins over the directive's own fill. For day
    // 5, %d gives "05", %-d gives "5", and both %_d and %e give a blank and "5".
    auto num = [&](std::int64_t v, int width, char fill = '0') {
      if (pad == '-') return fmt::format("{}", v);
      const char f = pad == '_' ? ' ' : pad == '0' ? '0' : fill;
      std::string digits = fmt::format("{}", v < 0 ? -v : v);
      // The sign counts toward the width and stands before the padding: -44 at width 4 becomes
      // "-044".
      std::string lead = v < 0 ? "-" : "";
      while (static_cast<int>(digits.size() + lead.size()) < width) digits.insert(0, 1, f);
      return lead + digits;
    };
    // Directives of several characters are tried before the switch, which looks at one character
    // only. Each branch moves i to its last character, and the loop then steps past it.
    const std::string_view rest = format.substr(i);
    if (rest.starts_with(".3f")) { out += fmt::format(".{:03}", millis); i += 2; continue; }
    // Instants carry milliseconds, so the finer digits are zeros: 45 ms is written as ".045000".
    if (rest.starts_with(".6f")) { out += fmt::format(".{:06}", millis * 1000); i += 2; continue; }
    if (rest.starts_with(".9f")) { out += fmt::format(".{:09}", millis * 1'000'000); i += 2; continue; }
    // Writes nothing for a whole second, so the dot vanishes together with the digits.
    if (rest.starts_with(".f")) {
      if (millis) out += fmt::format(".{:03}", millis);
      i += 1;
      continue;
    }
    if (rest.starts_with("3f")) { out += fmt::format("{:03}", millis); i += 1; continue; }
    if (rest.starts_with("6f")) { out += fmt::format("{:06}", millis * 1000); i += 1; continue; }
    if (rest.starts_with("9f")) { out += fmt::format("{:09}", millis * 1'000'000); i += 1; continue; }
    if (rest.starts_with(":z")) { out += offset_text(view.offset_seconds, true); i += 1; continue; }
    switch (format[i]) {
      // Years outside four digits get an explicit sign, as in "+12024", so they cannot be read as
      // a four-digit year followed by something else.
      case 'Y': out += (c.year >= 0 && c.year <= 9999) ? num(c.year, 4) : fmt::format("{:+}", c.year); break;
      // Century and two-digit year both use floored division so that they fit together before year
      // 0 as well: -44 gives -1 and 56, and -1 * 100 + 56 is -44.
      case 'C': out += num(floor_div(c.year, 100), 2); break;
      case 'y': out += num(floor_mod(c.year, 100), 2); break;
      case 'm': out += num(c.month, 2); break;
      case 'b': case 'h': out += kMonthNames[c.month - 1].substr(0, 3); break;
      case 'B': out += kMonthNames[c.month - 1]; break;
      case 'd': out += num(c.day, 2); break;
      case 'e': out += num(c.day, 2, ' '); break;
      case 'j': out += num(doy, 3); break;
      case 'a': out += kWeekdayNames[wd - 1].substr(0, 3); break;
      case 'A': out += kWeekdayNames[wd - 1]; break;
      case 'u': out += fmt::format("{}", wd); break;
      // Turns ISO weekday 7 into 0, so the week runs from Sunday 0 to Saturday 6.
      case 'w': out += fmt::format("{}", wd % 7); break;
      case 'V': out += num(iso_week(c), 2); break;
      case 'H': out += num(hour, 2); break;
      case 'k': out += num(hour, 2, ' '); break;
      case 'I': out += num(hour12, 2); break;
      case 'l': out += num(hour12, 2, ' '); break;
      case 'p': out += hour < 12 ? "AM" : "PM"; break;
      case 'P': out += hour < 12 ? "am" : "pm"; break;
      case 'M': out += num(minute, 2); break;
      case 'S': out += num(second, 2); break;
      case 'f': out += fmt::format("{:09}", millis * 1'000'000); break;
      case 'z': out += offset_text(view.offset_seconds, false); break;
      case 'Z': out += view.abbreviation; break;
      // Floored, so half a second before 1970 gives -1 and not 0.
      case 's': out += fmt::format("{}", floor_div(instant, kSecond)); break;
      case 'D': out += fmt::format("{:02}/{:02}/{:02}", c.month, c.day, floor_mod(c.year, 100)); break;
      case 'F': out += fmt::format("{}-{:02}-{:02}", num(c.year, 4), c.month, c.day); break;
      case 'T': out += fmt::format("{:02}:{:02}:{:02}", hour, minute, second); break;
      case 'R': out += fmt::format("{:02}:{:02}", hour, minute); break;
      case 'r': out += fmt::format("{:02}:{:02}:{:02} {}", hour12, minute, second, hour < 12 ? "AM" : "PM"); break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case '%': out += '%'; break;
      default:
        return std::unexpected(fmt::format("unsupported format directive '{}'",
                                           format.substr(start, i - start + 1)));
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// The filters.

std::string format_utc_millis(std::int64_t instant) {
  const Civil c = civil_of(instant);
  const std::int64_t s = c.ms_of_day / kSecond;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", c.year, c.month, c.day, s / 3600,
                     s / 60 % 60, s % 60, c.ms_of_day % kSecond);
}

// The range test guards the calendar conversion in format_utc_millis. Date arithmetic in the
// filters ends here, so a sum that left the calendar becomes an error text.
std::expected<std::string, std::string> utc_text(std::int64_t instant) {
  if (!in_calendar(instant)) return std::unexpected(fmt::format("{} is not a valid instant", instant));
  return format_utc_millis(instant);
}

// The returned view points into the filter's own argument, so it must not outlive the filter. A
// missing argument gives nothing, which is distinct from one that is present but blank.
std::optional<std::string_view> arg(const Filter& f, std::size_t i) {
  if (i < f.args.size()) return std::string_view(f.args[i]);
  return std::nullopt;
}

// Counts whole units, with days as the default. The result is negative when the instants are in
// the other order, which is how since and until tell past from future.
std::expected<std::int64_t, std::string> units_between(std::int64_t earlier, std::int64_t later,
                                                       std::optional<std::string_view> unit) {
  const std::string_view given = unit.value_or("days");
  auto millis = templates::span_unit_millis(ascii_lower_trimmed(given));
  if (!millis) {
    return std::unexpected(fmt::format(
        "'{}' is not a unit \u2014 use milliseconds, seconds, minutes, hours, days or weeks", given));
  }
  std::int64_t diff = 0;
  // The instants may lie at opposite ends of the integer range, where a plain subtraction would
  // overflow.
  if (__builtin_sub_overflow(later, earlier, &diff)) {
    return std::unexpected(std::string("the distance between the instants is too large"));
  }
  // Rounds toward zero: 36 hours are 1 day, and -36 hours are -1 day.
  return diff / *millis;
}

}  // namespace

// Tries the notations from the most explicit to the least: RFC 3339, the mail format, layouts
// without an offset, and bare digits. Text without an offset is read as UTC. Surrounding double
// quotes are removed, and whitespace is trimmed both before and after that, so a value quoted as
// JSON still parses.
std::optional<std::int64_t> parse_datetime_text(std::string_view text) {
  text = text::trim_unicode_whitespace(text);
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  text = text::trim_unicode_whitespace(text);
  if (text.empty()) return std::nullopt;
  if (auto r = rfc3339::parse(text)) {
    const std::int64_t ms = r->unix_millis();
    if (in_calendar(ms)) return ms;
  }
  if (auto r = read_rfc2822(text)) return r;
  // The order of the layouts does not decide the result, as read_layout accepts a text only when
  // it matches to the end.
  for (std::string_view layout : {"Y-m-dTH:M:Sf", "Y-m-d H:M:Sf", "Y-m-dTH:M", "Y-m-d H:M",
                                  "Y/m/d H:M:S", "Y-m-d", "Y/m/d"}) {
    if (auto r = read_layout(text, layout)) return r;
  }
  // Digits alone are told apart by length: 13 are milliseconds, 10 are seconds, so 1718447400
  // becomes 1718447400000. Other lengths give nothing, which also covers runs too long for
  // from_chars to store.
  if (std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    std::int64_t v = 0;
    std::from_chars(text.data(), text.data() + text.size(), v);
    if (text.size() == 13) return v;
    if (text.size() == 10) return v * 1000;
  }
  return std::nullopt;
}

// Accepts "now", "now" with a signed span such as "now-7d", or any date text. The current time
// comes in as a parameter, so the result depends on the arguments alone.
std::optional<std::int64_t> parse_date_expression(std::string_view text, std::int64_t now_ms) {
  const std::string_view trimmed = text::trim_unicode_whitespace(text);
  const std::string lower = text::ascii_lower(trimmed);
  if (lower == "now") return now_ms;
  // The length test comes first because lower[3] is read next. A blank before the sign, as in "now
  // -7d", does not match and is then tried as a date text.
  if (lower.size() > 3 && lower.starts_with("now") && (lower[3] == '+' || lower[3] == '-')) {
    auto span = templates::parse_span(std::string_view(lower).substr(4));
    if (!span) return std::nullopt;
    std::int64_t out = 0;
    // Only integer overflow is refused here. A sum that fits 64 bits but lies outside the calendar
    // is returned, and format_instant reports it later.
    const bool overflow = lower[3] == '+' ? __builtin_add_overflow(now_ms, *span, &out)
                                          : __builtin_sub_overflow(now_ms, *span, &out);
    if (overflow) return std::nullopt;
    return out;
  }
  // Passes the text in its own letter case: the layouts expect a capital 'T', which the
  // lower-cased copy would have lost.
  return parse_datetime_text(trimmed);
}

std::expected<std::string, std::string> format_instant(std::int64_t instant, std::string_view format,
                                                       std::optional<std::string_view> zone) {
  auto view = to_local_datetime(instant, zone);
  if (!view) return std::unexpected(view.error());
  return render(instant, *view, format);
}

// The outer optional answers whether the name is a date filter at all, so a caller can try other
// filters; the inner expected carries the result or the error. The value is parsed as a date once,
// before the branches, so an unreadable date fails the same way for each filter.
std::optional<std::expected<TemplateValue, std::string>> apply_date_filter(
    const Filter& filter, const TemplateValue& value, std::int64_t now_ms) {
  static constexpr std::array<std::string_view, 12> names = {
      "epoch",   "days_since", "date_format", "date_tz",    "date_add", "date_sub",
      "start_of", "end_of",    "date_part",   "is_weekend", "since",    "until"};
  const std::string& name = filter.name;
  if (std::find(names.begin(), names.end(), name) == names.end()) return std::nullopt;
  // date_sub shares date_add's messages.
  const std::string_view label = name == "date_sub" ? std::string_view("date_add") : name;
  using Result = std::expected<TemplateValue, std::string>;
  auto failed = [&](const std::string& message) -> Result {
    return std::unexpected(fmt::format("{}: {}", label, message));
  };

  const std::string text = templates::value_text(value);
  const auto instant = parse_datetime_text(text);
  if (!instant) {
    return Result(std::unexpected(
        fmt::format("{}: cannot parse '{}' as a date", label, templates::shown_value(text))));
  }

  // Floored to whole seconds, so an instant 500 ms before 1970 gives -1.
  if (name == "epoch") return Result(TemplateValue{static_cast<double>(floor_div(*instant, kSecond))});
  if (name == "days_since") {
    const std::int64_t now_s = now_ms / kSecond;  // the fraction of the current second is dropped
    // Whole days of 86'400 seconds, not calendar dates: 36 hours ago gives 129'600 / 86'400 = 1,
    // and 12 hours ahead gives 0.
    return Result(TemplateValue{static_cast<double>((now_s - floor_div(*instant, kSecond)) / 86'400)});
  }
  if (name == "date_format" || name == "date_tz") {
    const std::string_view format = name == "date_tz" ? "%Y-%m-%dT%H:%M:%S%:z" : arg(filter, 0).value_or("");
    // date_tz has a fixed format, so its first argument is the zone; in date_format the zone comes
    // second, after the format.
    const auto zone = name == "date_tz" ? arg(filter, 0) : arg(filter, 1);
    auto out = format_instant(*instant, format, zone);
    if (!out) return failed(out.error());
    return Result(TemplateValue{std::move(*out)});
  }
  if (name == "date_add" || name == "date_sub") {
    const std::string_view given = arg(filter, 0).value_or("");
    // Spans are parsed in lower case, so "7D" works like "7d", while the error below quotes the
    // argument as it was written.
    const std::string lowered = text::ascii_lower(given);
    auto span = templates::parse_span(lowered);
    if (!span) {
      return Result(std::unexpected(fmt::format(
          "date_add: '{}' is not a span \u2014 try 90s, 15m, 12h, 7d or 2w", given)));
    }
    std::int64_t out = 0;
    const bool overflow = name == "date_add" ? __builtin_add_overflow(*instant, *span, &out)
                                             : __builtin_sub_overflow(*instant, *span, &out);
    if (overflow) return failed("the result lies outside the calendar");
    // A second test after the overflow one: a sum can fit the integer and still be outside the
    // calendar.
    auto t = utc_text(out);
    if (!t) return failed(t.error());
    return Result(TemplateValue{std::move(*t)});
  }
  if (name == "start_of" || name == "end_of") {
    const auto zone = arg(filter, 1);
    // The order matters: go to the zone's clock, cut to the unit there, step to the next start for
    // end_of, and convert back. Cutting the UTC instant instead would start the day at UTC
    // midnight.
    auto local = to_local_datetime(*instant, zone);
    if (!local) return failed(local.error());
    auto truncated = truncate_to_unit(local->local_ms, arg(filter, 0).value_or(""));
    if (!truncated) return failed(truncated.error());
    std::int64_t local_target = truncated->start;
    if (name == "end_of") {
      auto next = advance_one(truncated->start, truncated->unit);
      if (!next) return failed(fmt::format("cannot advance by '{}'", arg(filter, 0).value_or("")));
      local_target = *next;
    }
    auto back = local_to_instant(local_target, zone);
    if (!back) return failed(back.error());
    std::int64_t out = *back;
    // Taken off after the conversion, so the end is the last millisecond before the next unit
    // really begins, even on a day that is not 24 hours long. For 2024-03-10 in New York the next
    // midnight is 04:00 UTC on the 11th, and the result is 03:59:59.999.
    if (name == "end_of") out -= 1;
    auto t = utc_text(out);
    if (!t) return failed(t.error());
    return Result(TemplateValue{std::move(*t)});
  }
  if (name == "date_part" || name == "is_weekend") {
    // is_weekend takes no part name, so its zone is the first argument.
    const auto zone = name == "date_part" ? arg(filter, 1) : arg(filter, 0);
    auto local = to_local_datetime(*instant, zone);
    if (!local) return failed(local.error());
    if (name == "is_weekend") {
      // Uses the local day, so an instant that is already Saturday in Tokyo can still be Friday in
      // UTC. Floored division keeps this right before 1970.
      return Result(TemplateValue{iso_weekday(floor_div(local->local_ms, kDay)) >= 6});
    }
    auto part = date_part(local->local_ms, arg(filter, 0).value_or(""));
    if (!part) return failed(part.error());
    return Result(TemplateValue{*part});
  }
  // since / until
  auto n = name == "since" ? units_between(*instant, now_ms, arg(filter, 0))
                           : units_between(now_ms, *instant, arg(filter, 0));
  if (!n) return failed(n.error());
  return Result(TemplateValue{static_cast<double>(*n)});
}

}  // namespace corvane::template_sources
