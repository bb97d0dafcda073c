/*
 * Turns an instant, a zone name, a locale tag and JSON options into display text or a list of
 * typed parts. Both entry points first reduce the instant to wall-clock fields using the date/tz
 * database. Those fields are then rebuilt as if they were UTC for ICU, which formats in GMT and so
 * shifts nothing. The styled route renders one ICU format whole; the parts route builds the
 * numbers itself and asks ICU just for weekday and month names. Bad input degrades rather than
 * fails: unreadable options count as none, an unknown zone as UTC, an unusable tag as en-US.
 */
#include "script/intl_host.hpp"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>

#include <boost/json.hpp>
#include <date/tz.h>
#include <fmt/format.h>
#include <unicode/datefmt.h>
#include <unicode/dtptngen.h>
#include <unicode/gregocal.h>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>

#include "core/json_read.hpp"
#include "core/json_write.hpp"

namespace corvane::script {

namespace {

// ---- Input resolution --------------------------------------------------------------------------

struct Options {
  // Null when the text did not parse, and perhaps a non-object such as [1] when it did. In both
  // cases object() gives nullptr and the lookups below report the option as absent.
  boost::json::value value;

  const boost::json::object* object() const { return value.if_object(); }
  // Counts a key whatever its value: {"year":null} still requests the year, although text() finds
  // nothing there.
  bool present(std::string_view key) const {
    return object() && object()->contains(key);
  }
  // The view points into value, so it must not outlive this object. A value that is not a string
  // reads as absent.
  std::optional<std::string_view> text(std::string_view key) const {
    if (!object()) return std::nullopt;
    auto it = object()->find(key);
    if (it == object()->end() || !it->value().is_string()) return std::nullopt;
    return std::string_view(it->value().get_string());
  }
  // Accepts the JSON boolean alone; the string "true" and the number 1 do not count.
  bool is_true(std::string_view key) const {
    if (!object()) return false;
    auto it = object()->find(key);
    return it != object()->end() && it->value().is_bool() && it->value().get_bool();
  }
};

Options read_options(std::string_view text) {
  auto parsed = json::read_json(text);
  return Options{parsed ? std::move(*parsed) : boost::json::value()};
}

icu::Locale resolve_locale(std::string_view tag) {
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale locale = icu::Locale::forLanguageTag(icu::StringPiece(tag.data(), tag.size()), status);
  if (tag.empty() || U_FAILURE(status) || locale.isBogus()) return icu::Locale("en", "US");
  return locale;
}

// The instants the formatting can represent: the range of ECMAScript time values.
constexpr std::int64_t kMaxEpochMs = 8'640'000'000'000'000;

std::int64_t epoch_millis(double ms) {
  // NaN and the int64 limits are handled before the cast, because converting a double outside the
  // integer's range is undefined behaviour in C++.
  if (std::isnan(ms)) return 0;
  if (ms >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
  if (ms <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
  std::int64_t v = static_cast<std::int64_t>(ms);  // truncates toward zero
  return v > kMaxEpochMs || v < -kMaxEpochMs ? 0 : v;
}

// Integer division in C++ rounds toward zero, which would put times before 1970 in the wrong
// second or day. This rounds down: floor_div(-1, 1000) has quotient 0 and remainder -1 with
// differing signs, so it gives -1.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

struct Civil {
  std::int64_t year;
  unsigned month, day;
};

// Proleptic Gregorian calendar date of a day count since 1970-01-01 (Howard Hinnant's algorithm).
Civil civil_from_days(std::int64_t z) {
  // The shift makes the count start at a 1 March, so a leap day is the last day of its counted
  // year and month lengths follow one formula. Day 0 becomes 719468, which is era 4 and day 135080
  // of that era.
  z += 719468;
  const std::int64_t era = floor_div(z, 146097);
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const unsigned d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const unsigned m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  // January and February belong to the year counted from the previous March, hence the added 1.
  // For day 0, yoe is 369, doy 306 and mp 10, giving month 1, day 1 and year 369 + 1600 + 1 =
  // 1970.
  return Civil{yoe + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

// The inverse of civil_from_days, with the same March-based year. For 1970-01-01, y becomes 1969,
// era 4, yoe 369 and doy 306, so doe is 135080 and the result is 0.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = floor_div(y, 400);
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

struct LocalFields {
  std::int64_t year = 1970;
  unsigned month = 1, day = 1, hour = 0, minute = 0, second = 0;
  unsigned weekday = 4;  // Monday = 1
  // Added to UTC to get wall time, so it is negative where local clocks run behind UTC.
  std::int64_t offset_seconds = 0;
  std::string abbreviation;
};

// A nullptr means UTC to local_fields. locate_zone throws for an unknown name, and the catch keeps
// a script's bad zone name from surfacing as an exception.
const date::time_zone* find_zone(std::string_view name) {
  if (name.empty() || name == "localtime") return nullptr;
  try {
    return date::locate_zone(name);
  } catch (const std::exception&) {
    return nullptr;
  }
}

LocalFields local_fields(double epoch_ms, std::string_view zone_name) {
  const std::int64_t ms = epoch_millis(epoch_ms);
  const std::int64_t seconds = floor_div(ms, 1000);
  LocalFields f;
  const date::time_zone* zone = find_zone(zone_name);
  if (zone) {
    try {
      const auto info = zone->get_info(date::sys_seconds{std::chrono::seconds{seconds}});
      f.offset_seconds = info.offset.count();
      f.abbreviation = info.abbrev;
    } catch (const std::exception&) {
      // get_info threw before the offset was assigned, so it is still 0 and clearing zone makes
      // the whole result UTC.
      zone = nullptr;
    }
  }
  if (!zone) f.abbreviation = "UTC";
  const std::int64_t local = seconds + f.offset_seconds;
  const std::int64_t days = floor_div(local, 86400);
  // Stays within 0 to 86399 before 1970 too, because days was rounded down: local -1 gives days -1
  // and in_day 86399, which is 23:59:59.
  const std::int64_t in_day = local - days * 86400;
  const Civil c = civil_from_days(days);
  f.year = c.year;
  f.month = c.month;
  f.day = c.day;
  f.hour = static_cast<unsigned>(in_day / 3600);
  f.minute = static_cast<unsigned>(in_day % 3600 / 60);
  f.second = static_cast<unsigned>(in_day % 60);
  // 1970-01-01 was a Thursday.
  f.weekday = static_cast<unsigned>((days % 7 + 7 + 3) % 7 + 1);
  return f;
}

// The instant the formatting library is handed: the local wall time read as if it were UTC, the
// date replaced by 1970-01-01 outside the years -9999 to 9999.
UDate library_input(const LocalFields& f) {
  // Outside the year range this stays 0 while the time of day is kept, so a far-off instant still
  // shows its own clock time.
  std::int64_t days = 0;
  if (f.year >= -9999 && f.year <= 9999) days = days_from_civil(f.year, f.month, f.day);
  const std::int64_t seconds = days * 86400 + f.hour * 3600 + f.minute * 60 + f.second;
  return static_cast<UDate>(seconds) * 1000.0;
}

// ---- The formatting library ------------------------------------------------------------------

std::string utf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

// Zone fields are dropped from a pattern: the instant reaches the library as wall time, so no
// zone is ever rendered.
icu::UnicodeString without_zone(const icu::UnicodeString& pattern) {
  icu::UnicodeString out;
  bool quoted = false;
  for (int32_t i = 0; i < pattern.length(); ++i) {
    const char16_t c = pattern.charAt(i);
    // Quoted letters are literal text and must survive. A doubled quote flips the flag twice and
    // so leaves it unchanged.
    if (c == u'\'') quoted = !quoted;
    if (!quoted && (c == u'z' || c == u'Z' || c == u'v' || c == u'V' || c == u'O' ||
                    c == u'X' || c == u'x')) {
      continue;
    }
    out.append(c);
  }
  // Dropping a field leaves its separator behind: "h:mm:ss a z" ends in a space until this trim.
  out.trim();
  return out;
}

// Formats in GMT on a proleptic Gregorian calendar (the calendar a locale keyword asks for stays).
std::optional<std::string> render(std::unique_ptr<icu::DateFormat> format, UDate when) {
  if (!format) return std::nullopt;
  // The instant already holds wall time, so any other zone would shift it a second time. It is set
  // before the calendar is cloned, so that the clone carries it as well.
  format->setTimeZone(*icu::TimeZone::getGMT());
  if (dynamic_cast<const icu::GregorianCalendar*>(format->getCalendar())) {
    // getCalendar() gives const access, so the change is made on a clone. adoptCalendar takes
    // ownership of it, hence the release().
    std::unique_ptr<icu::Calendar> calendar(format->getCalendar()->clone());
    UErrorCode status = U_ZERO_ERROR;
    // ICU switches to Julian dates before October 1582 by default, which would disagree with
    // civil_from_days. Moving the changeover to the far past removes the switch.
    static_cast<icu::GregorianCalendar*>(calendar.get())
        ->setGregorianChange(-std::numeric_limits<double>::max(), status);
    format->adoptCalendar(calendar.release());
  }
  if (auto* simple = dynamic_cast<icu::SimpleDateFormat*>(format.get())) {
    icu::UnicodeString pattern;
    simple->toPattern(pattern);
    simple->applyPattern(without_zone(pattern));
  }
  icu::UnicodeString out;
  format->format(when, out);
  std::string text = utf8(out);
  // U+202F NARROW NO-BREAK SPACE, as UTF-8, becomes an ordinary space.
  for (std::size_t at; (at = text.find("\xE2\x80\xAF")) != std::string::npos;) {
    text.replace(at, 3, " ");
  }
  return text;
}

// A skeleton names the wanted fields, and the generator picks the locale's own order and
// punctuation for them. An ICU error gives nullptr, which render() passes on as nullopt.
std::unique_ptr<icu::DateFormat> from_skeleton(const icu::Locale& locale, const char16_t* skeleton) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::DateTimePatternGenerator> generator(
      icu::DateTimePatternGenerator::createInstance(locale, status));
  if (U_FAILURE(status)) return nullptr;
  const icu::UnicodeString pattern = generator->getBestPattern(icu::UnicodeString(skeleton), status);
  if (U_FAILURE(status)) return nullptr;
  auto format = std::make_unique<icu::SimpleDateFormat>(pattern, locale, status);
  if (U_FAILURE(status)) return nullptr;
  return format;
}

// "full" shares the long style, and an unrecognised word falls back to short, whereas time_length
// falls back to medium.
icu::DateFormat::EStyle date_length(std::string_view style) {
  if (style == "full" || style == "long") return icu::DateFormat::kLong;
  if (style == "medium") return icu::DateFormat::kMedium;
  return icu::DateFormat::kShort;
}

icu::DateFormat::EStyle time_length(std::string_view style) {
  if (style == "full" || style == "long") return icu::DateFormat::kLong;
  if (style == "short") return icu::DateFormat::kShort;
  return icu::DateFormat::kMedium;
}

std::optional<std::string> name_of(const icu::Locale& locale, const char16_t* skeleton, UDate when) {
  return render(from_skeleton(locale, skeleton), when);
}

// ---- Parts -----------------------------------------------------------------------------------

struct Parts {
  boost::json::array list;
  void push(std::string_view type, std::string value) {
    list.push_back(boost::json::object{{"type", type}, {"value", std::move(value)}});
  }
};

std::string two_digits(std::int64_t v) { return fmt::format("{:02}", v); }

// Minutes appear just when they are not zero: 19800 gives "+0530" and -10800 gives "-03". The sign
// is taken off first so that division and remainder work on a positive number.
std::string numeric_offset(std::int64_t seconds) {
  const char sign = seconds < 0 ? '-' : '+';
  const std::int64_t total = seconds < 0 ? -seconds : seconds;
  const std::int64_t hours = total / 3600, minutes = total % 3600 / 60;
  return minutes ? fmt::format("{}{:02}{:02}", sign, hours, minutes)
                 : fmt::format("{}{:02}", sign, hours);
}

}  // namespace

std::string intl_format(std::string_view locale_tag, std::string_view options_text,
                        double epoch_ms, std::string_view zone) {
  const Options options = read_options(options_text);
  const icu::Locale locale = resolve_locale(locale_tag);
  const UDate when = library_input(local_fields(epoch_ms, zone));
  // These views point into options, which therefore has to live until the format is chosen.
  const auto date_style = options.text("dateStyle");
  const auto time_style = options.text("timeStyle");
  const auto cx_default = options.text("cxDefault");

  std::unique_ptr<icu::DateFormat> format;
  // Tested first, so a "date" default wins even when styles are given as well. The later branches
  // rely on their order: each style is dereferenced just where the earlier tests have shown it is
  // set.
  if (cx_default == "date") {
    format = from_skeleton(locale, u"yMd");
  } else if (!date_style && !time_style) {
    // The j stands for the locale's preferred hour cycle, so the locale decides between 12 and 24
    // hours.
    format = from_skeleton(locale, u"yMdjms");
  } else if (!time_style) {
    format.reset(icu::DateFormat::createDateInstance(date_length(*date_style), locale));
  } else if (!date_style) {
    format.reset(icu::DateFormat::createTimeInstance(time_length(*time_style), locale));
  } else {
    // With both styles given, any time style other than "short" becomes medium, so a "long" time
    // is not passed on as long here.
    format.reset(icu::DateFormat::createDateTimeInstance(
        date_length(*date_style),
        *time_style == "short" ? icu::DateFormat::kShort : icu::DateFormat::kMedium, locale));
  }
  return render(std::move(format), when).value_or("");
}

std::string intl_parts(std::string_view locale_tag, std::string_view options_text,
                       double epoch_ms, std::string_view zone) {
  const Options o = read_options(options_text);
  const LocalFields f = local_fields(epoch_ms, zone);
  static constexpr std::string_view kRequestKeys[] = {
      "year", "month", "day", "hour", "minute", "second", "weekday", "timeZoneName",
      "dateStyle", "timeStyle", "era", "dayPeriod"};
  bool any = false;
  for (auto key : kRequestKeys) any = any || o.present(key);
  // hour12 is not among the keys, so {"hour12":true} alone still counts as the default and yields
  // the date.
  const bool is_default = !any;

  std::optional<icu::Locale> locale;
  // The locale is resolved on first need and then kept, so purely numeric parts never build one.
  const auto library_locale = [&]() -> const icu::Locale& {
    if (!locale) locale = resolve_locale(locale_tag);
    return *locale;
  };
  const UDate when = library_input(f);

  Parts parts;
  if (o.present("weekday")) {
    auto name = name_of(library_locale(), o.text("weekday") == "short" ? u"EEE" : u"EEEE", when);
    // If ICU gives no name, the weekday's number stands in, from 1 for Monday to 7 for Sunday.
    parts.push("weekday", name && !name->empty() ? *name : std::to_string(f.weekday));
    parts.push("literal", ", ");
  }

  // One date component brings in all three: {"month":"long"} yields a day and a year too.
  const bool date_group = is_default || o.present("year") || o.present("month") || o.present("day");
  if (date_group) {
    const auto month_option = o.text("month");
    std::string month;
    if (month_option == "numeric") {
      month = std::to_string(f.month);
    } else if (month_option == "long" || month_option == "short") {
      auto name = name_of(library_locale(), month_option == "long" ? u"MMMM" : u"MMM", when);
      month = name && !name->empty() ? *name : two_digits(f.month);
    } else {
      month = two_digits(f.month);
    }
    const std::string day = o.text("day") == "numeric" ? std::to_string(f.day) : two_digits(f.day);
    const std::string year = std::to_string(f.year);
    // The raw tag decides the order, not the resolved locale: "en" and tags beginning "en-US" put
    // the month first, while "en-GB" puts the day first.
    if (locale_tag.starts_with("en-US") || locale_tag == "en") {
      parts.push("month", month);
      parts.push("literal", "/");
      parts.push("day", day);
      parts.push("literal", "/");
      parts.push("year", year);
    } else {
      const char* sep = month_option == "long" || month_option == "short" ? " " : "/";
      parts.push("day", day);
      parts.push("literal", sep);
      parts.push("month", month);
      parts.push("literal", sep);
      parts.push("year", year);
    }
  }

  // Any one of the three keys brings in hour and minute; seconds appear just on request.
  if (o.present("hour") || o.present("minute") || o.present("second")) {
    if (date_group) parts.push("literal", ", ");
    const bool twelve = o.is_true("hour12");
    unsigned hour = f.hour;
    // Hours 0 and 12 both show as 12, and 13 shows as 1.
    if (twelve) hour = hour % 12 == 0 ? 12 : hour % 12;
    parts.push("hour", o.text("hour") == "numeric" ? std::to_string(hour) : two_digits(hour));
    parts.push("literal", ":");
    parts.push("minute", two_digits(f.minute));
    if (o.present("second")) {
      parts.push("literal", ":");
      parts.push("second", two_digits(f.second));
    }
    if (twelve) {
      parts.push("literal", " ");
      // Uses f.hour, because the converted hour no longer tells morning from afternoon.
      parts.push("dayPeriod", f.hour < 12 ? "AM" : "PM");
    }
  }

  if (o.present("timeZoneName")) {
    parts.push("literal", " ");
    parts.push("timeZoneName",
               f.abbreviation.empty() ? numeric_offset(f.offset_seconds) : f.abbreviation);
  }
  return json::to_text(boost::json::value(std::move(parts.list)));
}

}  // namespace corvane::script
