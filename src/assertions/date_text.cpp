/*
 * Turns a date text, or an offset from a given now, into epoch milliseconds. parse_date_expression
 * deals with the "now" forms and passes everything else to parse_datetime_text, which tries bare
 * digit counts, RFC 3339, RFC 2822 and the naive forms in that order and keeps the first success.
 * The RFC 2822 and naive readers share the Scan cursor for their numbers and civil_millis for
 * range checks and the final arithmetic. Text that cannot be read gives nullopt rather than an
 * exception.
 */
#include "assertions/date_text.hpp"

#include <array>
#include <chrono>
#include <vector>
#include <string>

#include "core/duration_text.hpp"
#include "core/rfc3339.hpp"
#include "core/unicode_text.hpp"

namespace corvane::assertions {

namespace {

// An empty text counts as not all digits, so callers can hand an accepted text to std::stoi or
// std::stoll without meeting their "no conversion" exception; the callers bound the length
// themselves.
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Takes the fields as UTC. Impossible dates such as 30 February are caught by date.ok(), which
// knows month lengths and leap years.
std::optional<std::int64_t> civil_millis(std::int64_t y, unsigned m, unsigned d, unsigned hh,
                                         unsigned mm, unsigned ss, std::int64_t nanos) {
  using namespace std::chrono;
  // Second 60 is let through for leap seconds and simply added on, so 23:59:60 gives the same
  // instant as the next midnight.
  if (m < 1 || m > 12 || hh > 23 || mm > 59 || ss > 60) return std::nullopt;
  const year_month_day date{year{static_cast<int>(y)}, month{m}, day{d}};
  if (!date.ok()) return std::nullopt;
  const auto days = sys_days(date).time_since_epoch().count();
  // 1970-01-02 00:00:01 with 500,000,000 ns gives (86400 + 1) * 1000 + 500 = 86,401,500. Digits
  // below a millisecond are cut off.
  return (static_cast<std::int64_t>(days) * 86400 + hh * 3600 + mm * 60 + ss) * 1000 +
         nanos / 1'000'000;
}

// A small reader over one text: numbers of bounded width and literal characters.
struct Scan {
  std::string_view s;
  std::size_t i = 0;

  bool done() const { return i == s.size(); }
  bool lit(char c) {
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  }
  // Reads at most max_w digits and leaves any further ones in place, where the next literal or the
  // done() check rejects them. The small widths used by the callers also keep v from overflowing.
  std::optional<std::int64_t> num(std::size_t min_w, std::size_t max_w) {
    std::size_t start = i;
    std::int64_t v = 0;
    while (i < s.size() && i - start < max_w && s[i] >= '0' && s[i] <= '9') {
      v = v * 10 + (s[i] - '0');
      ++i;
    }
    // Too few digits puts the cursor back, so a failed read consumes nothing.
    if (i - start < min_w) {
      i = start;
      return std::nullopt;
    }
    return v;
  }
  // An optional "." and 1 to 9 digits (more are read and dropped), as nanoseconds.
  std::optional<std::int64_t> fraction() {
    // No dot is a valid fraction of zero, while a dot with no digit after it is an error.
    if (!lit('.')) return 0;
    std::size_t start = i;
    std::int64_t v = 0;
    std::size_t n = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (n < 9) {
        v = v * 10 + (s[i] - '0');
        ++n;
      }
      ++i;
    }
    if (i == start) return std::nullopt;
    // Pads to nine digits so that the value is in nanoseconds: ".25" is read as 25 with n = 2 and
    // becomes 250,000,000.
    while (n < 9) {
      v *= 10;
      ++n;
    }
    return v;
  }
};

// Tries each form from the start of the text and accepts one only if it uses up the whole text.
// "2024-03-05 10:20" fails the first form at 'T', the second at the missing seconds and the third
// at 'T', then matches the fourth.
std::optional<std::int64_t> naive(std::string_view text) {
  // Each form: date separator, then what follows the date.
  struct Form {
    char date_sep;
    char time_sep;  // 0: date only
    bool seconds;
    bool fraction;
  };
  static constexpr std::array<Form, 7> forms{{{'-', 'T', true, true},
                                              {'-', ' ', true, true},
                                              {'-', 'T', false, false},
                                              {'-', ' ', false, false},
                                              {'/', ' ', true, false},
                                              {'-', 0, false, false},
                                              {'/', 0, false, false}}};
  for (const auto& f : forms) {
    // A fresh cursor for each form, because the previous attempt may have stopped partway through
    // the text.
    Scan sc{text};
    bool negative = sc.lit('-');
    if (!negative) sc.lit('+');
    auto y = sc.num(4, 6);
    if (!y || !sc.lit(f.date_sep)) continue;
    auto m = sc.num(1, 2);
    if (!m || !sc.lit(f.date_sep)) continue;
    auto d = sc.num(1, 2);
    if (!d) continue;
    std::int64_t hh = 0, mm = 0, ss = 0, ns = 0;
    if (f.time_sep) {
      if (!sc.lit(f.time_sep)) continue;
      auto h = sc.num(1, 2);
      if (!h || !sc.lit(':')) continue;
      auto mi = sc.num(1, 2);
      if (!mi) continue;
      hh = *h;
      mm = *mi;
      if (f.seconds) {
        if (!sc.lit(':')) continue;
        auto s = sc.num(1, 2);
        if (!s) continue;
        ss = *s;
        if (f.fraction) {
          auto fr = sc.fraction();
          if (!fr) continue;
          ns = *fr;
        }
      }
    }
    if (!sc.done()) continue;
    auto ms = civil_millis(negative ? -*y : *y, static_cast<unsigned>(*m),
                           static_cast<unsigned>(*d), static_cast<unsigned>(hh),
                           static_cast<unsigned>(mm), static_cast<unsigned>(ss), ns);
    if (ms) return ms;
  }
  return std::nullopt;
}

std::optional<std::int64_t> rfc2822(std::string_view text) {
  static constexpr std::array<std::string_view, 12> months{
      "jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
  // Words separated by blanks; an optional "Day," first.
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    std::size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\t') ++i;
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  std::size_t w = 0;
  // The weekday is recognised only by its trailing comma and is skipped without being checked
  // against the date.
  if (!words.empty() && words[0].size() >= 4 && words[0].back() == ',') ++w;
  // Exactly five words must remain: day, month, year, time and zone. This also makes the fixed
  // indexes below valid.
  if (words.size() - w != 5) return std::nullopt;
  if (!all_digits(words[w]) || words[w].size() > 2) return std::nullopt;
  const unsigned day = static_cast<unsigned>(std::stoi(std::string(words[w])));
  const auto mon_word = text::ascii_lower(words[w + 1]);
  unsigned month = 0;
  for (std::size_t k = 0; k < months.size(); ++k) {
    if (mon_word == months[k]) month = static_cast<unsigned>(k + 1);
  }
  if (!month) return std::nullopt;
  if (!all_digits(words[w + 2]) || words[w + 2].size() < 2 || words[w + 2].size() > 4) {
    return std::nullopt;
  }
  std::int64_t year = std::stoll(std::string(words[w + 2]));
  // Short years are widened: 49 becomes 2049, 50 becomes 1950, and the three-digit 103 becomes
  // 2003.
  if (words[w + 2].size() == 2)
    year += year < 50 ? 2000 : 1900;
  else if (words[w + 2].size() == 3)
    year += 1900;
  Scan sc{words[w + 3]};
  auto hh = sc.num(2, 2);
  if (!hh || !sc.lit(':')) return std::nullopt;
  auto mm = sc.num(2, 2);
  if (!mm) return std::nullopt;
  std::int64_t ss = 0;
  // Seconds are optional here, but hours, minutes and seconds must each have two digits when
  // present.
  if (sc.lit(':')) {
    auto s = sc.num(2, 2);
    if (!s) return std::nullopt;
    ss = *s;
  }
  if (!sc.done()) return std::nullopt;
  const auto zone = text::ascii_lower(words[w + 4]);
  std::int64_t offset_minutes = 0;
  if (zone == "gmt" || zone == "ut" || zone == "utc" || zone == "z") {
    offset_minutes = 0;
  } else if (zone == "edt")
    offset_minutes = -4 * 60;
  else if (zone == "est" || zone == "cdt")
    offset_minutes = zone == "est" ? -5 * 60 : -5 * 60;
  else if (zone == "cst" || zone == "mdt")
    offset_minutes = -6 * 60;
  else if (zone == "mst" || zone == "pdt")
    offset_minutes = -7 * 60;
  else if (zone == "pst")
    offset_minutes = -8 * 60;
  else if (zone.size() == 5 && (zone[0] == '+' || zone[0] == '-') && all_digits(zone.substr(1))) {
    // Splits "+0130" into 1 and 30, giving 90 minutes; the sign then applies to the whole sum, not
    // just to the hours.
    const int h = std::stoi(zone.substr(1, 2));
    const int m = std::stoi(zone.substr(3, 2));
    if (m > 59) return std::nullopt;
    offset_minutes = (zone[0] == '-' ? -1 : 1) * (h * 60 + m);
  } else {
    return std::nullopt;
  }
  auto ms = civil_millis(year, month, day, static_cast<unsigned>(*hh), static_cast<unsigned>(*mm),
                         static_cast<unsigned>(ss), 0);
  if (!ms) return std::nullopt;
  // The fields are local to the zone, so the offset is subtracted to reach UTC: 12:00 +0130 is
  // 10:30 UTC.
  return *ms - offset_minutes * 60'000;
}

}  // namespace

std::optional<std::int64_t> parse_datetime_text(std::string_view text) {
  const auto t = text::trim_unicode_whitespace(text);
  // The length alone decides the unit: 13 digits are milliseconds and 10 are seconds. Both lengths
  // fit in 64 bits, also after the multiplication by 1000.
  if (t.size() == 13 && all_digits(t)) return std::stoll(std::string(t));
  if (t.size() == 10 && all_digits(t)) return std::stoll(std::string(t)) * 1000;
  if (auto instant = rfc3339::parse(t)) return instant->unix_millis();
  if (auto ms = rfc2822(t)) return ms;
  return naive(t);
}

std::optional<std::int64_t> parse_date_expression(std::string_view text, std::int64_t now_millis) {
  const auto t = text::trim_unicode_whitespace(text);
  if (text::starts_with_ascii_nocase(t, "now")) {
    // This check comes first so that t[3] below exists.
    if (t.size() == 3) return now_millis;
    const char sign = t[3];
    if (sign == '+' || sign == '-') {
      auto duration = parse_duration(t.substr(4), http_durations);
      if (!duration) return std::nullopt;
      // Capping the duration at 2^62 keeps the cast within the signed range and leaves room to add
      // it to, or subtract it from, a now of ordinary size without overflow.
      const auto ms = static_cast<std::int64_t>(
          std::min<std::uint64_t>(duration->whole_millis(), std::uint64_t{1} << 62));
      return sign == '+' ? now_millis + ms : now_millis - ms;
    }
  }
  // Also reached when "now" is followed by something other than a sign; such text has to pass as a
  // date on its own.
  return parse_datetime_text(t);
}

}  // namespace corvane::assertions
