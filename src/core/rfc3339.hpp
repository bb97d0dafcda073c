#pragma once
// RFC 3339 date-time texts: the UTC writers that logs, records and database values use, and the
// strict reader that configuration values and database parameters go through.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace corvane::rfc3339 {

// How many fractional digits follow the seconds.
enum class Fraction {
  None,    // whole seconds only (the fraction is dropped)
  Millis,  // always 3 digits, truncated
  Micros,  // always 6 digits, truncated
  Nanos,   // always 9 digits
  Auto,    // none when the sub-second part is zero, else 3 when it is whole milliseconds,
           // 6 when whole microseconds, 9 otherwise
};

// How UTC is marked after the time.
enum class UtcMark {
  Z,          // "Z"
  PlusZeros,  // "+00:00"
};

// "YYYY-MM-DDTHH:MM:SS[.fraction]" then the mark, in UTC.
std::string format_utc(std::chrono::system_clock::time_point t, Fraction fraction, UtcMark mark);

// The log line form: six fractional digits and "Z", e.g. 2026-01-05T09:30:00.250000Z.
inline std::string log_timestamp(std::chrono::system_clock::time_point t) {
  return format_utc(t, Fraction::Micros, UtcMark::Z);
}

// An instant read from a text: whole seconds since the Unix epoch and the nanoseconds after them.
struct Instant {
  std::chrono::sys_seconds seconds{};
  std::uint32_t nanos = 0;

  friend bool operator==(const Instant&, const Instant&) = default;

  // Milliseconds since the epoch, rounded towards the earlier instant.
  std::int64_t unix_millis() const {
    return seconds.time_since_epoch().count() * 1000 + nanos / 1'000'000;
  }
};

// Reads a strict RFC 3339 date-time: four-digit year, two-digit month and day, "T", "t" or a
// blank, two-digit hours, minutes and seconds (60 read as a leap second), an optional "." with
// one or more digits (digits past the ninth are ignored), then "Z", "z" or an offset of a sign
// ("+", "-" or U+2212), two-digit hours below 24, ":" and two-digit minutes, and nothing after.
// The error is one of "premature end of input", "input contains invalid characters",
// "input is out of range" and "trailing input".
std::expected<Instant, std::string> parse(std::string_view text);

// The same date and time as `parse`, with the looser offset that database rows and control-plane
// records carry: blanks may stand before the offset and at the end, "UTC" in any letter case is
// the zero offset, and the offset's minutes may follow its hours after ":", a blank or directly
// ("+0200"); the minutes are still required. The errors are those of `parse`.
std::expected<Instant, std::string> parse_lenient(std::string_view text);

}  // namespace corvane::rfc3339
