// Dates and times: seconds since the epoch, broken-down times [year, month (0-11), day, hours,
// minutes, seconds, weekday, day of the year], in UTC or the local time zone, read and written
// with strptime and strftime formats.

#include <algorithm>
#include <cmath>
#include <ctime>

#include "jq/natives.hpp"

namespace corvane::jq {

namespace {

constexpr const char* iso8601 = "%Y-%m-%dT%H:%M:%SZ";

// The calendar time of whole seconds since the epoch, in UTC or the local time zone.
std::tm calendar(double seconds, bool local, std::string_view fn) {
  if (!std::isfinite(seconds) || std::fabs(seconds) > 1e15) {
    throw type_error(fmt::format("{} time out of range", fn));
  }
  const std::time_t t = static_cast<std::time_t>(std::floor(seconds));
  std::tm tm{};
  if (!(local ? localtime_r(&t, &tm) : gmtime_r(&t, &tm))) {
    throw type_error(fmt::format("{} time out of range", fn));
  }
  return tm;
}

// A broken-down time; the seconds keep the fraction of the input.
value broken_down(double seconds, bool local, std::string_view fn) {
  const std::tm tm = calendar(seconds, local, fn);
  const double sec = tm.tm_sec + (seconds - std::floor(seconds));
  value sec_value = sec == std::floor(sec) ? value(static_cast<std::int64_t>(sec)) : value(sec);
  return array{static_cast<std::int64_t>(tm.tm_year) + 1900, tm.tm_mon, tm.tm_mday, tm.tm_hour,
               tm.tm_min, sec_value, tm.tm_wday, tm.tm_yday};
}

// A field of a broken-down time as a whole number, rounded towards zero and held within a
// billion (past any calendar's reach, clear of overflow in the year's offset); NaN as 0.
int time_field(const value& v) {
  constexpr double kBound = 1e9;
  const double d = jq::as_double(v);
  if (std::isnan(d)) return 0;
  return static_cast<int>(std::clamp(d, -kBound, kBound));
}

// Seconds since the epoch of a broken-down time in UTC (fractions of the seconds dropped).
std::int64_t seconds_of(const value& v, std::string_view fn) {
  const auto* a = v.if_array();
  if (!a || a->size() < 6) throw type_error(fmt::format("{} requires array of 6 numbers", fn));
  for (std::size_t k = 0; k < 6; ++k) {
    if (!(*a)[k].is_number()) throw type_error(fmt::format("{} requires parsed datetime inputs", fn));
  }
  std::tm tm{};
  tm.tm_year = time_field((*a)[0]) - 1900;
  tm.tm_mon = time_field((*a)[1]);
  tm.tm_mday = time_field((*a)[2]);
  tm.tm_hour = time_field((*a)[3]);
  tm.tm_min = time_field((*a)[4]);
  tm.tm_sec = time_field(value(std::floor(jq::as_double((*a)[5]))));
  return static_cast<std::int64_t>(timegm(&tm));
}

// Seconds since the epoch, or a broken-down time, written with a strftime format.
std::string format_time(const value& input, const value& format, bool local, std::string_view fn) {
  if (!format.is_string()) throw type_error(fmt::format("{} requires a string format", fn));
  double seconds = 0;
  if (input.is_array()) {
    seconds = static_cast<double>(seconds_of(input, fn));
  } else if (input.is_number()) {
    seconds = jq::as_double(input);
  } else {
    throw type_error(fmt::format("{} requires parsed datetime inputs", fn));
  }
  const std::tm tm = calendar(seconds, local, fn);
  const std::string pattern(format.get_string());
  char buf[512];
  const std::size_t n = std::strftime(buf, sizeof buf, pattern.c_str(), &tm);
  if (n == 0 && !pattern.empty()) throw type_error(fmt::format("{}: unknown system failure", fn));
  return std::string(buf, n);
}

// The seconds of a text in a strptime format (UTC).
std::int64_t parse_time(const value& input, std::string_view format, std::string_view fn) {
  const std::string s = need_string(input, fn);
  const std::string pattern(format);
  std::tm tm{};
  const char* end = strptime(s.c_str(), pattern.c_str(), &tm);
  if (!end || *end != '\0') {
    throw type_error(fmt::format("date \"{}\" does not match format \"{}\"", s, pattern));
  }
  return static_cast<std::int64_t>(timegm(&tm));
}

bool now_native(const CallSite& c) {
  return c.out(std::chrono::duration<double>(jq_now().time_since_epoch()).count());
}

bool todate_native(const CallSite& c) {
  return c.out(value(format_time(c.in, value(iso8601), false, "strftime/1")));
}

bool fromdate_native(const CallSite& c) { return c.out(parse_time(c.in, iso8601, "strptime/1")); }

template <bool Local>
bool broken_down_native(const CallSite& c) {
  const char* fn = Local ? "localtime()" : "gmtime()";
  if (!c.in.is_number()) throw type_error(fmt::format("{} requires a number", fn));
  return c.out(broken_down(jq::as_double(c.in), Local, fn));
}

bool mktime_native(const CallSite& c) {
  if (!c.in.is_array()) throw type_error("mktime requires array of 6 numbers");
  return c.out(seconds_of(c.in, "mktime"));
}

template <bool Local>
bool strftime_native(const CallSite& c) {
  return c.each(0, [&](value f) {
    return c.out(value(format_time(c.in, f, Local, Local ? "strflocaltime/1" : "strftime/1")));
  });
}

bool strptime_native(const CallSite& c) {
  return c.each(0, [&](value f) {
    if (!f.is_string()) throw type_error("strptime/1 requires a string format");
    const auto seconds = parse_time(c.in, f.get_string(), "strptime/1");
    return c.out(broken_down(static_cast<double>(seconds), false, "strptime/1"));
  });
}

constexpr NativeEntry entries[] = {
    {"now", 0, now_native},
    {"todate", 0, todate_native},
    {"todateiso8601", 0, todate_native},
    {"fromdate", 0, fromdate_native},
    {"fromdateiso8601", 0, fromdate_native},
    {"gmtime", 0, broken_down_native<false>},
    {"localtime", 0, broken_down_native<true>},
    {"mktime", 0, mktime_native},
    {"strftime", 1, strftime_native<false>},
    {"strflocaltime", 1, strftime_native<true>},
    {"strptime", 1, strptime_native},
};

}  // namespace

std::span<const NativeEntry> date_natives() { return entries; }

}  // namespace corvane::jq
