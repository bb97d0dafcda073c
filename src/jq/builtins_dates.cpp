// Dates in the local time zone: localtime and strflocaltime (UTC forms live with the other
// builtins).

#include <ctime>

#include "jq/natives.hpp"

namespace corvane::jq {

namespace {

std::tm local_tm(double seconds, std::string_view fn) {
  if (!std::isfinite(seconds) || std::fabs(seconds) > 1e15) {
    throw type_error(fmt::format("{} time out of range", fn));
  }
  const std::time_t t = static_cast<std::time_t>(std::floor(seconds));
  std::tm tm{};
  if (!localtime_r(&t, &tm)) throw type_error(fmt::format("{} time out of range", fn));
  return tm;
}

bool localtime_native(const CallSite& c) {
  if (!c.in.is_number()) throw type_error("localtime() requires a number");
  const double s = jq::as_double(c.in);
  const std::tm tm = local_tm(s, "localtime()");
  const double sec = tm.tm_sec + (s - std::floor(s));
  value sec_value = sec == std::floor(sec) ? value(static_cast<std::int64_t>(sec)) : value(sec);
  return c.out(array{static_cast<std::int64_t>(tm.tm_year) + 1900, tm.tm_mon, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, sec_value, tm.tm_wday, tm.tm_yday});
}

bool strflocaltime_native(const CallSite& c) {
  return c.each(0, [&](value f) {
    if (!f.is_string()) throw type_error("strflocaltime/1 requires a string format");
    double seconds = 0;
    if (c.in.is_array()) {
      seconds = static_cast<double>(seconds_of(c.in, "strflocaltime/1"));
    } else if (c.in.is_number()) {
      seconds = jq::as_double(c.in);
    } else {
      throw type_error("strflocaltime/1 requires parsed datetime inputs");
    }
    const std::tm tm = local_tm(seconds, "strflocaltime/1");
    char buf[512];
    const std::string format(f.get_string());
    const std::size_t n = std::strftime(buf, sizeof buf, format.c_str(), &tm);
    if (n == 0 && !format.empty()) throw type_error("strflocaltime/1: unknown system failure");
    return c.out(value(std::string_view(buf, n)));
  });
}

constexpr NativeEntry entries[] = {
    {"localtime", 0, localtime_native},
    {"strflocaltime", 1, strflocaltime_native},
};

}  // namespace

std::span<const NativeEntry> date_natives() { return entries; }

}  // namespace corvane::jq
