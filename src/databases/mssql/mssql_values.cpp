/*
 * Converts single values both ways between db-lib and JSON for MssqlClient::execute: result cells
 * go through mssql_column_to_json, and parameters through mssql_param_from_json, which pairs the
 * raw bytes and db-lib type with the SQL type that execute puts into the sp_executesql
 * declarations. Neither direction reports an error: a cell of a type without its own case is read
 * as text, and a JSON array or object is sent as its JSON text. The helpers keep no state, and
 * they read the cell's memory without checking for null, so the null test in mssql_column_to_json
 * has to come first.
 */
#include "databases/mssql/mssql_values.hpp"

#include <sybdb.h>
#include <sybfront.h>

#include <cmath>
#include <cstdio>
#include <cstring>

#include "core/byte_encoding.hpp"
#include "core/json_write.hpp"
#include "core/unicode_text.hpp"

namespace corvane::databases {

namespace {

namespace json = boost::json;

// Wide enough for the longest numeric: 17 bytes less the sign byte are 16, exactly 128 bits.
__extension__ typedef unsigned __int128 Magnitude;

// Type codes db-lib uses without naming them in its public header.
constexpr int kUniqueIdentifier = 36;
constexpr int kXml = 241;

// Bytes of a numeric value by precision (sign byte included), as the client library lays it out.
constexpr int kNumericBytes[39] = {1,  2,  2,  3,  3,  4,  4,  4,  5,  5,  6,  6,  6,
                                   7,  7,  8,  8,  9,  9,  9,  10, 10, 11, 11, 11, 12,
                                   12, 13, 13, 14, 14, 14, 15, 15, 16, 16, 16, 17, 17};

struct Civil {
  std::int64_t year;
  unsigned month, day;
};

// Days since 1970-01-01 to a proleptic Gregorian date (H. Hinnant's civil_from_days).
Civil civil_from_days(std::int64_t z) {
  // Moves day 0 to 0000-03-01, so that a leap day is the last day of its year and needs no special
  // case. Day 0 of 1970 becomes 719468: era 4, day 135080 of the era, year 369 of the era, which
  // gives 1969 counted from March.
  z += 719468;
  // Division truncates towards zero, so a negative day is first moved down by 146096 to land in
  // the era before.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0. For 1970-01-01 the day of the year is 306, so mp is 1532 / 153 =
  // 10, which is January, and the year goes up by one on return.
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2), m, d};
}

constexpr std::int64_t kDays1900 = -25567;  // 1900-01-01 relative to 1970-01-01

std::string date_text(std::int64_t days_since_1970) {
  const Civil c = civil_from_days(days_since_1970);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u", static_cast<long long>(c.year), c.month,
                c.day);
  return buf;
}

std::string clock_text(std::uint64_t seconds_of_day) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02u:%02u:%02u", static_cast<unsigned>(seconds_of_day / 3600),
                static_cast<unsigned>(seconds_of_day / 60 % 60),
                static_cast<unsigned>(seconds_of_day % 60));
  return buf;
}

// ".123" with nine digits and trailing zeros removed; nothing for zero.
std::string nanos_fraction(std::uint64_t nanos) {
  // Zero must leave here: the loop below stops at the last non-zero digit, so 120000000 becomes
  // ".12".
  if (nanos == 0) return {};
  char buf[32];
  std::snprintf(buf, sizeof buf, ".%09llu", static_cast<unsigned long long>(nanos));
  std::string out = buf;
  while (out.back() == '0') out.pop_back();
  return out;
}

// A time of day's fraction in milliseconds, else microseconds, else nanoseconds.
std::string time_fraction(std::uint64_t nanos) {
  if (nanos == 0) return {};
  char buf[32];
  // Unlike nanos_fraction, this keeps zeros within the chosen width: 120000000 gives ".120".
  if (nanos % 1000000 == 0) {
    std::snprintf(buf, sizeof buf, ".%03llu", static_cast<unsigned long long>(nanos / 1000000));
  } else if (nanos % 1000 == 0) {
    std::snprintf(buf, sizeof buf, ".%06llu", static_cast<unsigned long long>(nanos / 1000));
  } else {
    std::snprintf(buf, sizeof buf, ".%09llu", static_cast<unsigned long long>(nanos));
  }
  return buf;
}

// The first three groups are stored low byte first and are swapped here; the last eight bytes are
// printed in stored order. The caller makes sure that 16 bytes are there.
std::string guid_text(const unsigned char* b) {
  char buf[40];
  std::snprintf(buf, sizeof buf,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[3], b[2],
                b[1], b[0], b[5], b[4], b[7], b[6], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                b[15]);
  return buf;
}

std::string numeric_text(const DBNUMERIC& n, int scale) {
  const int bytes = n.precision <= 38 ? kNumericBytes[n.precision] : 17;
  Magnitude v = 0;
  // The magnitude follows the sign byte with its highest byte first.
  for (int i = 1; i < bytes; ++i) v = (v << 8) | n.array[i];
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  } while (v > 0);
  if (scale > 0) {
    // Pads so that a digit stands before the point: 5 with scale 2 becomes "005", then "0.05".
    if (static_cast<int>(digits.size()) <= scale) digits.insert(0, scale + 1 - digits.size(), '0');
    digits.insert(digits.end() - scale, '.');
  }
  // A zero with the sign byte set prints without a minus.
  const bool zero = digits.find_first_not_of("0.") == std::string::npos;
  return (n.array[0] == 1 && !zero ? "-" : "") + digits;
}

std::string text_of(const MssqlCell& cell) {
  const std::string_view bytes(reinterpret_cast<const char*>(cell.data), cell.length);
  return text::utf8_lossy(bytes);
}

template <class T>
T read(const MssqlCell& cell) {
  // Copying avoids any alignment demand on the cell's data, and a cell shorter than T leaves the
  // remaining bytes zero.
  T v{};
  std::memcpy(&v, cell.data, std::min(sizeof v, cell.length));
  return v;
}

// JSON has no infinity or NaN, so these become null.
json::value finite(double d) { return std::isfinite(d) ? json::value(d) : json::value(); }

}  // namespace

json::value mssql_column_to_json(const MssqlCell& cell) {
  if (cell.is_null || !cell.data) return json::value();
  switch (cell.type) {
    case SYBINT1:
      return json::value(static_cast<std::int64_t>(read<std::uint8_t>(cell)));
    case SYBINT2:
      return json::value(static_cast<std::int64_t>(read<std::int16_t>(cell)));
    case SYBINT4:
      return json::value(static_cast<std::int64_t>(read<std::int32_t>(cell)));
    case SYBINT8:
      return json::value(read<std::int64_t>(cell));
    case SYBREAL:
      return finite(static_cast<double>(read<float>(cell)));
    case SYBFLT8:
      return finite(read<double>(cell));
    case SYBBIT:
    case SYBBITN:
      return json::value(read<std::uint8_t>(cell) != 0);
    case kUniqueIdentifier:
      if (cell.length < 16) break;
      return json::value(guid_text(cell.data));
    case SYBBINARY:
    case SYBVARBINARY:
    case SYBIMAGE:
      return json::value("0x" + hex_lower(std::string_view(reinterpret_cast<const char*>(cell.data),
                                                           cell.length)));
    case SYBDECIMAL:
    case SYBNUMERIC:
      // Goes out as a string, since a double cannot hold 38 digits. The precision comes from the
      // value itself, the scale from the column information that execute reads.
      return json::value(numeric_text(read<DBNUMERIC>(cell), cell.scale));
    case SYBDATETIME: {
      const auto dt = read<DBDATETIME>(cell);
      const std::uint64_t ticks = static_cast<std::uint32_t>(dt.dttime);
      // A tick is 1/300 second; multiplying before dividing keeps the fraction, so one tick gives
      // 3333333 nanoseconds.
      const std::uint64_t nanos = ticks % 300 * 1000000000ULL / 300;
      return json::value(date_text(kDays1900 + dt.dtdays) + "T" + clock_text(ticks / 300) +
                         nanos_fraction(nanos) + "Z");
    }
    case SYBDATETIME4: {
      const auto dt = read<DBDATETIME4>(cell);
      return json::value(date_text(kDays1900 + dt.days) + "T" + clock_text(dt.minutes * 60ULL) +
                         "Z");
    }
    case SYBMSDATE:
    case SYBMSTIME:
    case SYBMSDATETIME2:
    case SYBMSDATETIMEOFFSET: {
      const auto dt = read<DBDATETIMEALL>(cell);
      // Days from 1900-01-01 and the time of day in 100-nanosecond units; an offset moves the
      // stored UTC instant to local time.
      std::int64_t days = kDays1900 + dt.date;
      // Signed, because a negative offset can take the time below zero before the day is carried.
      std::int64_t units = static_cast<std::int64_t>(dt.time);
      if (cell.type == SYBMSDATETIMEOFFSET) {
        // The offset is in minutes. 23:30 UTC with +60 comes to 24:30, which the loops below turn
        // into 00:30 of the next day.
        units += static_cast<std::int64_t>(dt.offset) * 60 * 10000000;
        constexpr std::int64_t kDay = 86400LL * 10000000;
        while (units < 0) units += kDay, --days;
        while (units >= kDay) units -= kDay, ++days;
      }
      const auto seconds = static_cast<std::uint64_t>(units / 10000000);
      const auto nanos = static_cast<std::uint64_t>(units % 10000000) * 100;
      if (cell.type == SYBMSDATE) return json::value(date_text(days));
      if (cell.type == SYBMSTIME) return json::value(clock_text(seconds) + time_fraction(nanos));
      std::string out = date_text(days) + "T" + clock_text(seconds) + nanos_fraction(nanos);
      if (cell.type == SYBMSDATETIME2) return json::value(out + "Z");
      const int offset = dt.offset;
      char zone[8];
      // The sign is printed apart from the hours, as -30 / 60 is 0 and would lose it: -30 gives
      // "-00:30".
      std::snprintf(zone, sizeof zone, "%c%02d:%02d", offset < 0 ? '-' : '+', std::abs(offset) / 60,
                    std::abs(offset) % 60);
      return json::value(out + zone);
    }
    case kXml:
    default:
      break;
  }
  return json::value(text_of(cell));
}

MssqlParam mssql_param_from_json(const json::value& value) {
  MssqlParam p;
  switch (value.kind()) {
    case json::kind::null:
      p.type = SYBINT4;
      p.is_null = true;
      p.declaration = "int";
      return p;
    case json::kind::bool_:
      p.type = SYBBIT;
      // One byte even for false, since db-lib would send a length of 0 as NULL.
      p.bytes = std::string(1, value.get_bool() ? '\1' : '\0');
      p.declaration = "bit";
      return p;
    case json::kind::int64: {
      const std::int64_t v = value.get_int64();
      p.type = SYBINT8;
      p.bytes.assign(reinterpret_cast<const char*>(&v), sizeof v);
      p.declaration = "bigint";
      return p;
    }
    case json::kind::uint64: {
      const std::uint64_t v = value.get_uint64();
      if (v <= static_cast<std::uint64_t>(INT64_MAX)) {
        const auto s = static_cast<std::int64_t>(v);
        p.type = SYBINT8;
        p.bytes.assign(reinterpret_cast<const char*>(&s), sizeof s);
        p.declaration = "bigint";
        return p;
      }
      // Above INT64_MAX a bigint overflows. The largest uint64, 18446744073709551615, has 20
      // digits and so fits decimal(20,0).
      DBNUMERIC n{};
      n.precision = 20;
      n.scale = 0;
      n.array[0] = 0;  // positive
      const int bytes = kNumericBytes[20];
      for (int i = bytes - 1, shift = 0; i >= 1; --i, shift += 8) {
        // Precision 20 takes nine magnitude bytes, filled from the last one back. The first would
        // need a shift by 64, undefined for a 64-bit value, so it is set to zero.
        n.array[i] = shift < 64 ? static_cast<unsigned char>((v >> shift) & 0xFF) : 0;
      }
      p.type = SYBNUMERIC;
      p.bytes.assign(reinterpret_cast<const char*>(&n), sizeof n);
      p.declaration = "decimal(20,0)";
      return p;
    }
    case json::kind::double_: {
      const double d = value.get_double();
      p.type = SYBFLT8;
      p.bytes.assign(reinterpret_cast<const char*>(&d), sizeof d);
      p.declaration = "float";
      return p;
    }
    case json::kind::string:
      // An empty string leaves bytes empty with is_null unset; execute recognises that pair and
      // sets the parameter to N'' in the statement.
      p.bytes = std::string(value.get_string());
      break;
    default:
      p.bytes = ::corvane::json::to_text(value);
      break;
  }
  p.type = SYBVARCHAR;  // sent as nvarchar: the login asks for UTF-16 character parameters
  p.declaration = "nvarchar(max)";
  return p;
}

}  // namespace corvane::databases
