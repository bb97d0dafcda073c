#pragma once
// Lengths of time written as short texts ("300s", "1h 30m", "1.5h") in configuration values,
// HTTP settings and delay actions, and the text form that messages use to show one.
//
// One or more items, each a decimal number followed by a unit, optionally with white space
// (Unicode White_Space) between number and unit and between items; the items add up. The text
// "0" alone is zero. Units, case-sensitive: ns nsec nanos | us µs usec | ms msec millis |
// s sec secs second seconds | m min mins minute minutes | h hr hrs hour hours | d day days |
// w wk wks week weeks | M month months (2,630,016 s) | y yr yrs year years (31,557,600 s).

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

namespace corvane {

// A length of time: whole seconds and the nanoseconds after them (below 1,000,000,000).
struct TextDuration {
  std::uint64_t seconds = 0;
  std::uint32_t nanos = 0;

  friend auto operator<=>(const TextDuration&, const TextDuration&) = default;

  // Whole milliseconds, rounded down; saturates at the 64-bit maximum.
  std::uint64_t whole_millis() const;
  // As a chrono duration; saturates at the largest nanosecond count (about 292 years).
  std::chrono::nanoseconds to_chrono() const;
};

// Where the readers of the engine differ.
struct DurationGrammar {
  // Numbers may carry a decimal fraction ("1.5h"); without it "." is an invalid character.
  bool fractions = true;
  // A fraction of hours or longer units must come to whole seconds; otherwise (and always for
  // units up to minutes) it must come to whole nanoseconds.
  bool whole_seconds_from_hours = false;
  // Surrounding white space is removed first, so error positions count from the trimmed text.
  bool trim = false;
};

// Database `timeout` and `conn_max_lifetime`, and the `ttl` of state operations.
inline constexpr DurationGrammar setting_durations{true, true, false};
// HTTP `timeout`, `connect_timeout` and `idle_timeout`: whole numbers only.
inline constexpr DurationGrammar http_durations{false, false, false};
// The delay action and the lookup action's time limits.
inline constexpr DurationGrammar delay_durations{true, false, true};

// The duration, or one of the reader's messages:
//   "value was empty"; "invalid character at {i}"; "expected number at {i}" (i a byte offset);
//   "time unit needed, for example {n}sec or {n}ms" (n the whole part of the number);
//   "unknown time unit \"{u}\", supported units: ns, us/µs, ms, sec, min, hours, days, weeks,
//    months, years (and few variations)";
//   "number is too large or cannot be represented without a lack of precision (values below 1ns
//    are not supported)" (a total beyond the 64-bit seconds, or a fraction that does not come out
//    whole).
std::expected<TextDuration, std::string> parse_duration(std::string_view text,
                                                        DurationGrammar grammar);

// A time setting given as JSON (`delay`, lookup `timeout` and `item_timeout`, the callback wait's
// `timeout`): a duration text (trimmed, `delay_durations`) or a whole number of milliseconds not
// below zero. Failures:
//   a number of another kind (negative, fractional, 2000.0): "invalid delay: {n} is not a whole
//   number of milliseconds", n as compact JSON;
//   an unreadable text: "invalid delay '{text}': {reader message}", the text as given;
//   anything else: `delay must be a duration string ("2s") or a milliseconds number, got: {json}`.
std::expected<TextDuration, std::string> parse_delay(const boost::json::value& value);

// The text form used in messages: the non-zero parts, largest first, separated by one blank:
// years ("year"), months ("month"), days ("day"), each with "s" when above one, then "h", "m",
// "s", "ms", "us", "ns"; weeks are never used; zero is "0s". 90,061 s gives "1day 1h 1m 1s".
std::string format_duration(TextDuration d);

}  // namespace corvane
