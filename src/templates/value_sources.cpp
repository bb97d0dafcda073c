/*
 * Answers references from the clock, the process environment and the local variables. A timestamp
 * reference is cut into a format word and an offset, the offset is brought to the unit of the
 * word, and the sum is printed as a count or through civil_time as a date. A local variable is
 * looked up in the environment through read_environment, then through the installed file lookup.
 * That lookup is the one piece of shared state, a pointer guarded by variable_file_lock.
 */
#include "templates/value_sources.hpp"

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "core/unicode_text.hpp"
#include "templates/case_mapping.hpp"
#include "templates/span.hpp"

namespace corvane::templates {

namespace {

constexpr std::int64_t int_max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t int_min = std::numeric_limits<std::int64_t>::min();

// A product can overflow only when neither factor is zero, so the two signs alone tell which limit
// it passed.
std::int64_t saturating_mul(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  if (!__builtin_mul_overflow(a, b, &r)) return r;
  return (a < 0) != (b < 0) ? int_min : int_max;
}

// A sum overflows only when both terms have the same sign, so looking at b is enough.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  return b < 0 ? int_min : int_max;
}

// "%Y-%m-%d" and the time of day of a millisecond instant in UTC; nothing outside the calendar.
struct CivilTime {
  int year;
  unsigned month, day, hour, minute, second;
};

std::optional<CivilTime> civil_time(std::int64_t millis) {
  using namespace std::chrono;
  // The calendar types hold years -32767..32767.
  constexpr std::int64_t limit = 1'000'000'000'000'000;  // about 31,000 years
  if (millis > limit || millis < -limit) return std::nullopt;
  const sys_time<milliseconds> t{milliseconds(millis)};
  // floor rounds towards the past, which keeps the time of day from going negative before 1970: -1
  // ms is 1969-12-31 at 23:59:59, not a moment of 1970-01-01.
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss hms{floor<seconds>(t - day)};
  return CivilTime{static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                   static_cast<unsigned>(ymd.day()), static_cast<unsigned>(hms.hours().count()),
                   static_cast<unsigned>(hms.minutes().count()),
                   static_cast<unsigned>(hms.seconds().count())};
}

std::string year_text(int year) {
  // The sign is written apart so that four digits always follow it: -5 gives "-0005", where
  // padding the signed number would give "-005".
  return year < 0 ? fmt::format("-{:04}", -year) : fmt::format("{:04}", year);
}

bool all_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

std::mutex variable_file_lock;
std::shared_ptr<const VariableFileLookup> variable_file;

}  // namespace

std::expected<std::string, std::string> resolve_timestamp_reference(
    std::string_view reference, std::chrono::system_clock::time_point now) {
  // Drops the ten characters of "timestamp:" without checking them; the min keeps substr from
  // throwing on a shorter reference.
  const std::string_view rest = reference.substr(std::min<std::size_t>(10, reference.size()));
  const auto sign_at = rest.find_first_of("+-");
  const std::string_view word = rest.substr(0, sign_at);
  std::int64_t direction = 1;
  std::string_view offset_text;
  if (sign_at != std::string_view::npos) {
    direction = rest[sign_at] == '-' ? -1 : 1;
    offset_text = text::trim_unicode_whitespace(rest.substr(sign_at + 1));
  }
  const bool is_ns = word == "ns";
  const bool is_ms = word == "ms";

  std::int64_t offset = 0;
  if (sign_at != std::string_view::npos) {
    // Bare digits count in the unit of the word: milliseconds for "ms", nanoseconds for "ns",
    // seconds for the rest. A sign with nothing after it is no digit text and fails below as a
    // span.
    if (all_digits(offset_text)) {
      std::int64_t n = 0;
      auto [end, ec] = std::from_chars(offset_text.data(), offset_text.data() + offset_text.size(), n);
      if (ec != std::errc{}) {
        return std::unexpected(fmt::format("timestamp: '{}' is not a whole number", offset_text));
      }
      // Cannot overflow, since n is never negative here and the direction is 1 or -1.
      offset = n * direction;
    } else {
      auto span = parse_span(offset_text);
      if (!span) {
        return std::unexpected(fmt::format(
            "timestamp: '{}' is not a span \u2014 try 90s, 15m, 12h, 7d or 2w", offset_text));
      }
      // parse_span answers in milliseconds. For words that count in seconds the division drops the
      // fraction, so "+1500ms" moves the time by 1 second.
      const std::int64_t in_unit = is_ms ? *span : is_ns ? saturating_mul(*span, 1'000'000)
                                                         : *span / 1000;
      offset = saturating_mul(in_unit, direction);
    }
  }
  const std::int64_t shift = is_ms ? offset : is_ns ? offset / 1'000'000 : saturating_mul(offset, 1000);

  using namespace std::chrono;
  const auto now_ns = duration_cast<nanoseconds>(now.time_since_epoch()).count();
  // Division truncates towards zero, so a negative remainder takes one more off to round down: -1
  // ns becomes -1 ms, not 0. The seconds below are rounded the same way.
  const std::int64_t now_ms = now_ns / 1'000'000 - (now_ns % 1'000'000 < 0 ? 1 : 0);

  // Counts stop at the 64-bit limits when the offset is too large, while the dated words further
  // down fail.
  if (word == "ms") return std::to_string(saturating_add(now_ms, offset));
  if (word == "ns") return std::to_string(saturating_add(now_ns, offset));
  const bool dated = word == "date" || word == "dateutc" || word == "datetime" ||
                     word == "datetimeutc" || word == "datetimetz" || word == "datetimeutctz";
  // Any word that is not dated, the empty one included, gives seconds: "timestamp:+1h" is the
  // current count plus 3600.
  if (!dated) {
    const std::int64_t now_s = now_ms / 1000 - (now_ms % 1000 < 0 ? 1 : 0);
    return std::to_string(saturating_add(now_s, offset));
  }
  std::int64_t shifted = 0;
  std::optional<CivilTime> t;
  // An overflowing sum leaves t empty, so it ends in the same message as an instant civil_time
  // refuses.
  if (!__builtin_add_overflow(now_ms, shift, &shifted)) t = civil_time(shifted);
  if (!t) return std::unexpected(fmt::format("timestamp: offset '{}' leaves the calendar", offset_text));
  const std::string date = fmt::format("{}-{:02}-{:02}", year_text(t->year), t->month, t->day);
  if (word == "date" || word == "dateutc") return date;
  if (word == "datetime" || word == "datetimeutc") {
    return fmt::format("{}T{:02}:{:02}", date, t->hour, t->minute);
  }
  return fmt::format("{}T{:02}:{:02}:{:02}{}", date, t->hour, t->minute, t->second,
                     word == "datetimetz" ? "UTC" : "Z");
}

std::expected<std::string, std::string> resolve_timestamp_reference(std::string_view reference) {
  return resolve_timestamp_reference(reference, std::chrono::system_clock::now());
}

EnvironmentRead read_environment(const std::string& name) {
  const char* raw = std::getenv(name.c_str());
  if (!raw) return {EnvironmentRead::State::Unset, {}, name};
  // Copied at once, because a later change to the environment may invalidate the pointer getenv
  // gave.
  std::string text(raw);
  if (!text::is_valid_utf8(text)) {
    return {EnvironmentRead::State::NotUnicode, std::move(text), name};
  }
  return {EnvironmentRead::State::Value, std::move(text), name};
}

std::expected<std::string, std::string> environment_value_or_message(const EnvironmentRead& read) {
  switch (read.state) {
    case EnvironmentRead::State::Value: return read.text;
    case EnvironmentRead::State::Unset:
      return std::unexpected("environment variable not found: " + read.name);
    case EnvironmentRead::State::NotUnicode: break;
  }
  return std::unexpected("environment variable was not valid unicode: " + read.name);
}

void set_variable_file_lookup(VariableFileLookup lookup) {
  // Built before the lock is taken, so the lock covers little more than the exchange of the
  // pointer.
  auto shared = std::make_shared<const VariableFileLookup>(std::move(lookup));
  std::lock_guard guard(variable_file_lock);
  variable_file = std::move(shared);
}

bool variable_file_lookup_installed() {
  std::lock_guard guard(variable_file_lock);
  // An empty function can be installed too, and it counts as no lookup.
  return variable_file && *variable_file;
}

std::optional<std::string> lookup_local_variable(std::string_view name) {
  const std::string upper = unicode_upper(name);
  for (const std::string& n : {std::string(name), upper}) {
    auto read = read_environment("CORVANE__CX_VAR__" + n);
    // A value that is not UTF-8 is passed over like an unset one, and the search goes on with the
    // next name.
    if (read.state == EnvironmentRead::State::Value) return read.text;
  }
  std::shared_ptr<const VariableFileLookup> file;
  {
    std::lock_guard guard(variable_file_lock);
    // The pointer is copied under the lock and called after its release. A slow lookup then blocks
    // nobody, a lookup may itself install another without deadlock, and the copy keeps the
    // function alive if it is replaced meanwhile.
    file = variable_file;
  }
  if (!file || !*file) return std::nullopt;
  if (auto v = (*file)(name)) return v;
  return (*file)(upper);
}

}  // namespace corvane::templates
