/*
 * Decides whether a failed action may be tried again and how many milliseconds to wait first. The
 * failure check settles transport errors itself and passes unexpected HTTP statuses on to the
 * status rules. The delay comes from the server's retry-after header if the policy respects it and
 * it can be read, else from the policy's base, backoff and jitter. The clock and the random number
 * are arguments, so the same input gives the same delay; only the process-wide limit in seconds
 * reads the environment.
 */
#include "runners/retry_policy.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include <boost/json.hpp>

#include "core/env_settings.hpp"
#include "core/unicode_text.hpp"

namespace corvane::runners {

namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// Takes an optional sign and decimal digits only; empty, other characters or overflow give
// nothing.
std::optional<std::int64_t> parse_i64(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // Accumulate negatively so the minimum fits.
  std::int64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    int d = c - '0';
    // Tests before multiplying, since signed overflow is undefined. Division truncates towards
    // zero, so the bound is exact: after 922337203685477580 a digit 8 still fits as the minimum, a
    // 9 is refused.
    if (n < (std::numeric_limits<std::int64_t>::min() + d) / 10) return std::nullopt;
    n = n * 10 - d;
  }
  if (!negative) {
    // The minimum has no positive counterpart, so 9223372036854775808 without a minus is out of
    // range.
    if (n == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
    return -n;
  }
  return n;
}

// Expects operands that are not negative, as both callers ensure; a product too large becomes
// kMax.
std::int64_t sat_mul(std::int64_t a, std::int64_t b) {
  if (a == 0 || b == 0) return 0;
  if (a > kMax / b) return kMax;
  return a * b;
}

// An absent list matches nothing, just like an empty one.
bool matches_any(const std::optional<std::vector<config::StatusMatcher>>& list,
                 std::uint16_t status) {
  if (!list) return false;
  for (const auto& m : *list)
    if (config::status_matches(m, status)) return true;
  return false;
}

bool matches_any(const std::optional<std::vector<config::StatusMatcher>>& list,
                 config::TransportFailure failure) {
  if (!list) return false;
  for (const auto& m : *list)
    if (config::transport_matches(m, failure)) return true;
  return false;
}

// Counts from 1 and is case-sensitive; 0 means no such month, which parse_rfc2822 treats as a
// failure.
int month_index(std::string_view m) {
  static constexpr std::string_view names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (int i = 0; i < 12; ++i)
    if (m == names[i]) return i + 1;
  return 0;
}

// Days since 1970-01-01 in the Gregorian calendar. The year is counted from March, so that a leap
// day falls at its end. For 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe 135080;
// 584388 + 135080 - 719468 gives 0.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  // Shifting negative years by 399 makes the truncating division round down.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The offset of a zone word in minutes east of UTC, or nothing.
std::optional<int> zone_offset(std::string_view z) {
  if (z.size() == 5 && (z[0] == '+' || z[0] == '-')) {
    for (std::size_t i = 1; i < 5; ++i)
      if (z[i] < '0' || z[i] > '9') return std::nullopt;
    int hh = (z[1] - '0') * 10 + (z[2] - '0');
    int mm = (z[3] - '0') * 10 + (z[4] - '0');
    if (mm > 59) return std::nullopt;
    // "+0530" gives 330 and "-0800" gives -480.
    int total = hh * 60 + mm;
    return z[0] == '-' ? -total : total;
  }
  struct Named { std::string_view name; int hours; };
  static constexpr Named named[] = {{"UT", 0},   {"GMT", 0},  {"Z", 0},    {"EST", -5},
                                    {"EDT", -4}, {"CST", -6}, {"CDT", -5}, {"MST", -7},
                                    {"MDT", -6}, {"PST", -8}, {"PDT", -7}};
  for (const auto& n : named)
    if (z == n.name) return n.hours * 60;
  return std::nullopt;
}

}  // namespace

// Unset or unreadable text gives 300, and 0 is raised to 1, so the result is never zero.
std::uint64_t max_delay_secs_from(std::optional<std::string_view> value) {
  if (!value) return 300;
  const std::uint64_t n =
      env::parse_plain_u64(text::trim_unicode_whitespace(*value)).value_or(300);
  return n == 0 ? 1 : n;
}

std::uint64_t max_delay_secs() {
  const char* raw = std::getenv("CORVANE__MAX_DELAY_SECS");
  return max_delay_secs_from(raw ? std::optional<std::string_view>(raw) : std::nullopt);
}

bool should_retry_status(const config::Retry& policy, std::uint16_t status) {
  // `except` wins over `on`. A present `on` replaces the built-in statuses altogether, so an empty
  // one retries no status.
  if (matches_any(policy.except, status)) return false;
  if (policy.on) return matches_any(policy.on, status);
  switch (status) {
    case 408: case 429: case 500: case 502: case 503: case 504: return true;
    default: return false;
  }
}

std::optional<std::chrono::system_clock::time_point> parse_rfc2822(std::string_view text) {
  std::string_view s = text::trim_ascii_whitespace(text);
  // Returns an empty word once the text is used up, so missing parts fail the checks below instead
  // of needing tests of their own.
  auto next_word = [&s]() -> std::string_view {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    std::size_t end = 0;
    while (end < s.size() && s[end] != ' ') ++end;
    auto word = s.substr(0, end);
    s.remove_prefix(end);
    return word;
  };
  auto number = [](std::string_view w) -> std::optional<int> {
    // Four digits at most, which also keeps the sum far from overflow.
    if (w.empty() || w.size() > 4) return std::nullopt;
    int n = 0;
    for (char c : w) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + (c - '0');
    }
    return n;
  };
  std::string_view word = next_word();
  // The weekday is optional and is not compared with the date.
  if (!word.empty() && word.back() == ',') word = next_word();  // day of the week
  auto day = number(word);
  int month = month_index(next_word());
  std::string_view year_word = next_word();
  auto year = number(year_word);
  std::string_view time = next_word();
  std::string_view zone = next_word();
  if (!day || !month || !year || *day < 1 || *day > 31 || !next_word().empty()) return std::nullopt;
  int y = *year;
  // Short years: 49 becomes 2049, 50 becomes 1950, and a three-digit 124 becomes 2024.
  if (year_word.size() == 2) y += y < 50 ? 2000 : 1900;
  if (year_word.size() == 3) y += 1900;
  int hh = 0, mm = 0, ss = 0;
  // Must come before `two`, which indexes into the text without checking its length.
  if (time.size() != 5 && time.size() != 8) return std::nullopt;
  auto two = [&time](std::size_t at) -> std::optional<int> {
    if (time[at] < '0' || time[at] > '9' || time[at + 1] < '0' || time[at + 1] > '9')
      return std::nullopt;
    return (time[at] - '0') * 10 + (time[at + 1] - '0');
  };
  auto h = two(0), m = two(3);
  if (!h || !m || time[2] != ':') return std::nullopt;
  hh = *h;
  mm = *m;
  if (time.size() == 8) {
    auto sec = two(6);
    if (!sec || time[5] != ':') return std::nullopt;
    ss = *sec;
  }
  // A 60 is let through for leap seconds and counts as the first second of the next minute.
  if (hh > 23 || mm > 59 || ss > 60) return std::nullopt;
  auto offset = zone_offset(zone);
  if (!offset) return std::nullopt;
  // The offset is subtracted to get UTC: 01 Jan 1970 01:00:00 +0100 is 0 days + 3600 - 3600 = 0.
  std::int64_t secs = days_from_civil(y, static_cast<unsigned>(month), static_cast<unsigned>(*day)) *
                          86400 +
                      hh * 3600 + mm * 60 + ss - static_cast<std::int64_t>(*offset) * 60;
  return std::chrono::system_clock::time_point(std::chrono::seconds(secs));
}

std::int64_t retry_after_delay(const config::Retry& policy, const boost::json::value& data,
                               std::int32_t attempts_made, double random,
                               std::chrono::system_clock::time_point now) {
  // A negative max_delay counts as no limit, the same as an absent one.
  auto cap = [&policy](std::int64_t wait) {
    if (policy.max_delay && *policy.max_delay >= 0 && wait > *policy.max_delay)
      return *policy.max_delay;
    return wait;
  };
  // A readable header decides alone: neither backoff nor jitter is applied, only the cap. The name
  // is looked up in lower case, so `data` must carry it that way.
  if (policy.respect_retry_after.value_or(true)) {
    const auto* obj = data.if_object();
    const auto* headers = obj ? obj->if_contains("headers") : nullptr;
    const auto* header =
        headers && headers->is_object() ? headers->get_object().if_contains("retry-after") : nullptr;
    if (header && header->is_string()) {
      std::string_view text = text::trim_ascii_whitespace(std::string_view(header->get_string()));
      // Seconds are tried before a date: "120" gives 120000 ms and "-5" gives 0. A date already
      // past gives 0 too, and text that is neither falls through to the computed delay.
      if (auto n = parse_i64(text)) return cap(sat_mul(std::max<std::int64_t>(*n, 0), 1000));
      if (auto when = parse_rfc2822(text)) {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*when - now).count();
        return cap(std::max<std::int64_t>(ms, 0));
      }
    }
  }
  std::int64_t base = policy.delay ? std::max<std::int32_t>(*policy.delay, 0) : 100;
  std::int64_t wait = base;
  if (policy.exponential_backoff.value_or(false)) {
    std::int32_t power = std::max<std::int32_t>(attempts_made, 0);
    // Doubles with each attempt made: a base of 100 after 3 attempts gives 800. From 63 on the
    // shift would not fit in the type, so the factor saturates.
    std::int64_t factor = power >= 63 ? kMax : (std::int64_t{1} << power);
    wait = sat_mul(base, factor);
  }
  // The cap comes before the jitter, which then spreads waits below it: 800 capped at 500 with a
  // random 0.5 gives 250.
  wait = cap(wait);
  if (policy.jitter.value_or(config::Jitter::Full) == config::Jitter::None) return wait;
  // NaN counts as 0 and other values are held between 0 and 1, so jitter can shorten the wait but
  // not lengthen it.
  double r = std::isnan(random) ? 0.0 : std::min(std::max(random, 0.0), 1.0);
  double scaled = static_cast<double>(wait) * r;
  if (std::isnan(scaled)) return 0;
  // kMax as a double rounds up to 2^63, and converting that back would be undefined.
  if (scaled > 9.223372036854775e18) return kMax;
  return static_cast<std::int64_t>(scaled);
}

bool is_retryable_failure(const config::Retry& policy, const config::Action& action,
                          const boost::json::value& data,
                          std::optional<config::TransportFailure> transport) {
  // Status and transport rules apply to HTTP actions only; a failure of any other kind may be
  // retried.
  if (!action.http) return true;
  if (transport) {
    if (matches_any(policy.except, *transport)) return false;
    if (policy.on) return matches_any(policy.on, *transport);
    return true;
  }
  const auto* obj = data.if_object();
  const auto* member = obj ? obj->if_contains("status") : nullptr;
  std::optional<std::uint64_t> raw;
  // Boost.JSON keeps signed and unsigned integers as separate kinds, so both are read. A negative
  // or missing status leaves `raw` empty, and the failure counts as retryable.
  if (member && member->is_uint64()) raw = member->get_uint64();
  if (member && member->is_int64() && member->get_int64() >= 0)
    raw = static_cast<std::uint64_t>(member->get_int64());
  if (!raw) return true;
  auto status = static_cast<std::uint16_t>(*raw & 0xFFFF);
  const auto& expect = action.http->expect_status;
  // An accepted status was not what made the action fail, so `except` and `on` are not asked: a
  // failure with status 200 and no expect_status is retryable.
  if (!expect) {
    if ((status >= 200 && status <= 299) || status == 304) return true;
  } else if (config::status_matches(*expect, status)) {
    return true;
  }
  return should_retry_status(policy, status);
}

}  // namespace corvane::runners
