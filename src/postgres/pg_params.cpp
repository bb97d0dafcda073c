/*
 * Encodes JSON values as the bytes PostgreSQL expects for a bound parameter. json_to_pg_param
 * picks an encoder from the parameter's type: scalar, one-dimensional array, vector, or plain text
 * for the rest. pg_param_format makes the same choice to tell the format, so the two must change
 * together, or the server would read bytes in the wrong format. The encoders append to the
 * caller's buffer, and numbers in binary form pass through `put` to get network byte order. When
 * the types are unknown, fallback_param_types guesses them from the values, and the encoders may
 * still refuse a value under the guessed type.
 */
#include "postgres/pg_params.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

#include <boost/json/parse.hpp>
#include <boost/json/parse_options.hpp>

#include "core/json_write.hpp"
#include "core/rfc3339.hpp"
#include "core/uuid.hpp"
#include "postgres/pg_types.hpp"

namespace corvane::postgres {
namespace {

namespace json = boost::json;
using Result = std::expected<PgParamWritten, std::string>;

// Appends a number with its most significant byte first, as the binary protocol wants, whatever
// the host's byte order. T must be 2, 4 or 8 bytes wide. An int16 of 258 becomes the bytes 01 02.
template <typename T>
void put(std::string& out, T v) {
  using U = std::conditional_t<sizeof(T) == 8, std::uint64_t,
                               std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint16_t>>;
  U u;
  // Copying the bits lets floats and negative integers take the same shifting path as unsigned
  // ones.
  std::memcpy(&u, &v, sizeof u);
  for (int i = sizeof(U) - 1; i >= 0; --i) out += static_cast<char>((u >> (8 * i)) & 0xff);
}

// Doubles are refused even when whole, so 3.0 does not pass for an integer, and an unsigned value
// above INT64_MAX gives nothing instead of wrapping to a negative one.
std::optional<std::int64_t> as_int(const json::value& v) {
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64() && v.get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(v.get_uint64());
  }
  return std::nullopt;
}

// Integers beyond 2^53 may be rounded here, since a double cannot hold each of them exactly.
std::optional<double> as_double(const json::value& v) {
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  if (v.is_uint64()) return static_cast<double>(v.get_uint64());
  if (v.is_double()) return v.get_double();
  return std::nullopt;
}

// Thirty years of 365 days plus 7 leap days (1972 to 1996). PostgreSQL counts dates and timestamps
// from 2000-01-01, so Unix-based values are shifted by this.
constexpr std::int64_t kUnixDaysAt2000 = 10957;

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's days_from_civil).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // January and February count as months of the year before, which puts the leap day at the end of
  // the counted year. For 2000-03-01, era is 5 and doe is 0, giving 5 * 146097 - 719468 = 11017
  // days.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are moved down first to get the floor.
  // January of year 0 has y = -1 here and lands in era -1 with yoe 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Months are numbered from March as 0, and (153 * month + 2) / 5 gives the days before that
  // month: April is 1, so 155 / 5 = 31.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// A strict reader of fixed numeric fields separated by literal characters.
struct FieldReader {
  // A view only: the text being read must outlive the reader.
  std::string_view s;
  std::size_t pos = 0;
  // Reads at most max_digits and leaves the rest for the next call to refuse. In "12345-01-01" the
  // year takes 1234, and the '-' expected next meets '5'. The digit limit also keeps `v` from
  // overflowing, as the callers ask for four digits at most.
  std::expected<int, std::string> number(int min_digits, int max_digits) {
    if (pos == s.size()) return std::unexpected("premature end of input");
    int v = 0, n = 0;
    while (pos < s.size() && n < max_digits && s[pos] >= '0' && s[pos] <= '9') {
      v = v * 10 + (s[pos++] - '0');
      ++n;
    }
    if (n < min_digits) {
      return std::unexpected(pos == s.size() ? "premature end of input"
                                             : "input contains invalid characters");
    }
    return v;
  }
  std::expected<void, std::string> literal(char c) {
    if (pos == s.size()) return std::unexpected("premature end of input");
    if (s[pos] != c) return std::unexpected("input contains invalid characters");
    ++pos;
    return {};
  }
  std::expected<void, std::string> end() const {
    if (pos != s.size()) return std::unexpected("trailing input");
    return {};
  }
};

bool valid_date(int y, int m, int d) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month must be checked before it indexes kDays.
  if (m < 1 || m > 12 || d < 1) return false;
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return d <= kDays[m - 1] + (m == 2 && leap ? 1 : 0);
}

// Returns days since 1970-01-01. Leading zeros are optional, so "2024-1-5" is read too. Text after
// the day is left in the reader, and the caller decides what may follow.
std::expected<std::int64_t, std::string> read_date(FieldReader& r) {
  auto y = r.number(1, 4);
  if (!y) return std::unexpected(y.error());
  if (auto ok = r.literal('-'); !ok) return std::unexpected(ok.error());
  auto m = r.number(1, 2);
  if (!m) return std::unexpected(m.error());
  if (auto ok = r.literal('-'); !ok) return std::unexpected(ok.error());
  auto d = r.number(1, 2);
  if (!d) return std::unexpected(d.error());
  if (!valid_date(*y, *m, *d)) return std::unexpected("input is out of range");
  return days_from_civil(*y, static_cast<unsigned>(*m), static_cast<unsigned>(*d));
}

// Returns microseconds since midnight. Fractions of a second are not read, so the caller's end()
// refuses "12:30:15.5" as trailing input.
std::expected<std::int64_t, std::string> read_time(FieldReader& r) {
  auto h = r.number(1, 2);
  if (!h) return std::unexpected(h.error());
  if (auto ok = r.literal(':'); !ok) return std::unexpected(ok.error());
  auto m = r.number(1, 2);
  if (!m) return std::unexpected(m.error());
  if (auto ok = r.literal(':'); !ok) return std::unexpected(ok.error());
  auto s = r.number(1, 2);
  if (!s) return std::unexpected(s.error());
  // Second 60 is let through for leap seconds; 23:59:60 gives 86,400,000,000, the full length of a
  // day.
  if (*h > 23 || *m > 59 || *s > 60) return std::unexpected("input is out of range");
  return (static_cast<std::int64_t>(*h) * 3600 + *m * 60 + *s) * 1'000'000;
}

// Microseconds since 2000-01-01 00:00:00 UTC of an RFC 3339 instant.
std::int64_t micros_since_2000(const rfc3339::Instant& t) {
  return (t.seconds.time_since_epoch().count() - kUnixDaysAt2000 * 86400) * 1'000'000 +
         t.nanos / 1000;
}

std::expected<std::int64_t, std::string> epoch_millis_micros(std::int64_t ms) {
  // Years -262143 to 262142 bound the instants the client's time type holds.
  constexpr std::int64_t kMinMs = -8'334'632'851'200'000;  // -262143-01-01
  constexpr std::int64_t kMaxMs = 8'210'298'412'799'999;   // 262142-12-31 23:59:59.999
  // The bounds also keep the multiplication below within int64: the largest result is about 8.2e18
  // and the smallest about -8.3e18, against a limit of about 9.2e18.
  if (ms < kMinMs || ms > kMaxMs) return std::unexpected("invalid epoch millis");
  return (ms - kUnixDaysAt2000 * 86'400'000) * 1000;
}

// Builds PostgreSQL's binary numeric: group count, weight, sign and display scale as 16-bit
// fields, then base-10000 groups. "123.45" becomes groups 123 and 4500 with weight 0 and scale 2.
// Exponents are refused as unknown characters.
std::expected<std::string, std::string> decimal_binary(std::string_view text) {
  if (text.empty()) return std::unexpected("Invalid decimal: empty");
  bool negative = false;
  std::size_t i = 0;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    ++i;
  }
  std::string int_digits, frac_digits;
  bool point = false, any = false;
  // Only the first character after the sign is checked here. A lone "-" or "." gets past it and is
  // caught by the `any` test after the loop.
  if (i < text.size() && !(text[i] >= '0' && text[i] <= '9') && text[i] != '.') {
    return std::unexpected("Invalid decimal: must start lead with a number");
  }
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= '0' && c <= '9') {
      (point ? frac_digits : int_digits) += c;
      any = true;
    } else if (c == '.') {
      if (point) return std::unexpected("Invalid decimal: two decimal points");
      point = true;
    } else {
      return std::unexpected("Invalid decimal: unknown character");
    }
  }
  if (!any) return std::unexpected("Invalid decimal: no digits found");
  // At most 28 decimals are kept. The 29th digit alone decides the rounding, and a half rounds
  // away from zero because the sign is held apart.
  if (frac_digits.size() > 28) {
    const bool up = frac_digits[28] >= '5';
    frac_digits.resize(28);
    if (up) {
      // Both parts are joined so that a carry can cross the point: 9 followed by 29 decimal nines
      // becomes 10 with 28 decimal zeros. The last 28 digits are then split off again as the
      // fraction.
      std::string all = int_digits + frac_digits;
      int k = static_cast<int>(all.size()) - 1;
      while (k >= 0 && all[k] == '9') all[k--] = '0';
      if (k >= 0) ++all[k];
      else all.insert(0, "1");
      int_digits = all.substr(0, all.size() - 28);
      frac_digits = all.substr(all.size() - 28);
    }
  }
  auto nz = int_digits.find_first_not_of('0');
  int_digits = nz == std::string::npos ? "" : int_digits.substr(nz);
  std::string unscaled = int_digits + frac_digits;
  auto unz = unscaled.find_first_not_of('0');
  unscaled = unz == std::string::npos ? "0" : unscaled.substr(unz);
  constexpr std::string_view kMax96 = "79228162514264337593543950335";
  // Leading zeros are gone, so a longer string is a larger number and strings of equal length
  // compare as numbers. The limit of 2^96 - 1 applies to the digits without the point, trailing
  // zeros included: "8." with 28 zeros is refused although its value is 8.
  if (unscaled.size() > kMax96.size() ||
      (unscaled.size() == kMax96.size() && unscaled > kMax96)) {
    return std::unexpected("Invalid decimal: overflow from too many digits");
  }
  // Taken before the padding below, so "1.50" keeps a scale of 2 and its trailing zero.
  const auto dscale = static_cast<std::uint16_t>(frac_digits.size());
  std::string ip = int_digits;
  // The integer part is padded on the left and the fraction on the right, so that groups of four
  // line up at the decimal point. The outer % 4 adds nothing when the length already fits.
  ip.insert(0, (4 - ip.size() % 4) % 4, '0');
  std::string fp = frac_digits;
  fp.append((4 - fp.size() % 4) % 4, '0');
  std::vector<std::int16_t> groups;
  for (std::size_t k = 0; k < ip.size(); k += 4) groups.push_back(static_cast<std::int16_t>(std::stoi(ip.substr(k, 4))));
  for (std::size_t k = 0; k < fp.size(); k += 4) groups.push_back(static_cast<std::int16_t>(std::stoi(fp.substr(k, 4))));
  // The weight is the power of 10000 of the first group; without integer digits it starts at -1.
  int weight = static_cast<int>(ip.size() / 4) - 1;
  std::size_t lead = 0;
  while (lead < groups.size() && groups[lead] == 0) ++lead;
  groups.erase(groups.begin(), groups.begin() + static_cast<std::ptrdiff_t>(lead));
  // Each leading zero group dropped lowers the weight by one. "0.00005" gives groups 0 and 5000
  // with weight -1, then 5000 alone with weight -2, which is 5000 / 10000^2.
  weight -= static_cast<int>(lead);
  while (!groups.empty() && groups.back() == 0) groups.pop_back();
  if (groups.empty()) weight = 0;
  std::string out;
  put(out, static_cast<std::int16_t>(groups.size()));
  put(out, static_cast<std::int16_t>(weight));
  // Zero has no groups left, so "-0" is sent without the negative sign.
  put(out, static_cast<std::uint16_t>(negative && !groups.empty() ? 0x4000 : 0));
  put(out, dscale);
  for (auto g : groups) put(out, g);
  return out;
}

// An array type missing from this list is not encoded as an array; it goes to the server in text
// form.
std::optional<std::uint32_t> element_of(std::uint32_t array_oid) {
  switch (array_oid) {
    case oid::kBoolArray: return oid::kBool;
    case oid::kInt2Array: return oid::kInt2;
    case oid::kInt4Array: return oid::kInt4;
    case oid::kInt8Array: return oid::kInt8;
    case oid::kFloat4Array: return oid::kFloat4;
    case oid::kFloat8Array: return oid::kFloat8;
    case oid::kTextArray: return oid::kText;
    case oid::kVarcharArray: return oid::kVarchar;
    case oid::kUuidArray: return oid::kUuid;
    default: return std::nullopt;
  }
}

// Must list the same types as the cases of encode_scalar. One added only here would fail as
// unsupported, and one added only there would never be reached, as json_to_pg_param asks this
// function first.
bool is_binary_scalar(std::uint32_t o) {
  switch (o) {
    case oid::kBool: case oid::kInt2: case oid::kInt4: case oid::kInt8: case oid::kFloat4:
    case oid::kFloat8: case oid::kNumeric: case oid::kJson: case oid::kJsonb: case oid::kUuid:
    case oid::kDate: case oid::kTime: case oid::kTimestamp: case oid::kTimestamptz:
      return true;
    default:
      return false;
  }
}

// One array element; false when the element does not fit the element type.
bool array_element(const json::value& v, std::uint32_t elem, std::string& out) {
  // Writes only the element's own bytes, as encode_array adds the length. Nested arrays match no
  // element type here, so just one dimension can be sent.
  switch (elem) {
    case oid::kBool:
      if (!v.is_bool()) return false;
      out += static_cast<char>(v.get_bool() ? 1 : 0);
      return true;
    case oid::kInt2: case oid::kInt4: case oid::kInt8: {
      auto i = as_int(v);
      if (!i) return false;
      if (elem == oid::kInt2) {
        if (*i < INT16_MIN || *i > INT16_MAX) return false;
        put(out, static_cast<std::int16_t>(*i));
      } else if (elem == oid::kInt4) {
        if (*i < INT32_MIN || *i > INT32_MAX) return false;
        put(out, static_cast<std::int32_t>(*i));
      } else {
        put(out, *i);
      }
      return true;
    }
    case oid::kFloat4: case oid::kFloat8: {
      auto d = as_double(v);
      if (!d) return false;
      if (elem == oid::kFloat4) put(out, static_cast<float>(*d));
      else put(out, *d);
      return true;
    }
    case oid::kText: case oid::kVarchar:
      if (!v.is_string()) return false;
      out += std::string_view(v.get_string());
      return true;
    case oid::kUuid: {
      if (!v.is_string()) return false;
      auto u = parse_uuid(v.get_string());
      if (!u) return false;
      out.append(reinterpret_cast<const char*>(u->bytes.data()), 16);
      return true;
    }
    default:
      return false;
  }
}

// Writes a binary array: a header of five 32-bit fields, then each element behind its length. On
// an error part of it may already be in `out`, so the caller must discard those bytes.
Result encode_array(const json::value& value, std::uint32_t elem, std::string& out) {
  if (!value.is_array()) return std::unexpected("expected array param");
  const auto& a = value.get_array();
  if (a.size() > static_cast<std::size_t>(INT32_MAX)) {
    return std::unexpected("value too large to transmit");
  }
  bool has_null = false;
  // The header states whether nulls occur and comes before the elements, so they are scanned once
  // beforehand.
  for (const auto& e : a) has_null = has_null || e.is_null();
  // The fields are dimension count, null flag, element type, length and lower bound. For [1, null]
  // as int4 they are 1, 1, the int4 oid, 2 and 1, followed by length 4 with the value 1, then -1
  // for the null.
  put(out, static_cast<std::int32_t>(1));
  put(out, static_cast<std::int32_t>(has_null ? 1 : 0));
  put(out, elem);
  put(out, static_cast<std::int32_t>(a.size()));
  put(out, static_cast<std::int32_t>(1));
  for (const auto& e : a) {
    if (e.is_null()) {
      // A length of -1 marks a null and no bytes follow it; an empty string has length 0 instead.
      put(out, static_cast<std::int32_t>(-1));
      continue;
    }
    // The length is known only after the element is written, so four zero bytes hold its place and
    // are overwritten afterwards. An offset is kept because `out` may move its storage as it
    // grows.
    const std::size_t at = out.size();
    put(out, static_cast<std::int32_t>(0));
    if (!array_element(e, elem, out)) return std::unexpected("array element type mismatch");
    const std::size_t len = out.size() - at - 4;
    if (len > static_cast<std::size_t>(INT32_MAX)) {
      return std::unexpected("value too large to transmit");
    }
    std::string len_bytes;
    put(len_bytes, static_cast<std::int32_t>(len));
    out.replace(at, 4, len_bytes);
  }
  return PgParamWritten::Value;
}

// Null values are handled by json_to_pg_param before this point. Integers are range-checked
// against the parameter type, so 40000 is refused for int2 instead of being cut.
Result encode_scalar(const json::value& value, std::uint32_t type, std::string& out) {
  switch (type) {
    case oid::kBool:
      if (!value.is_bool()) return std::unexpected("expected bool");
      out += static_cast<char>(value.get_bool() ? 1 : 0);
      return PgParamWritten::Value;
    case oid::kInt2: {
      auto i = as_int(value);
      if (!i || *i < INT16_MIN || *i > INT16_MAX) return std::unexpected("expected int2");
      put(out, static_cast<std::int16_t>(*i));
      return PgParamWritten::Value;
    }
    case oid::kInt4: {
      auto i = as_int(value);
      if (!i || *i < INT32_MIN || *i > INT32_MAX) return std::unexpected("expected int4");
      put(out, static_cast<std::int32_t>(*i));
      return PgParamWritten::Value;
    }
    case oid::kInt8: {
      auto i = as_int(value);
      if (!i) return std::unexpected("expected int8");
      put(out, *i);
      return PgParamWritten::Value;
    }
    case oid::kFloat4: {
      auto d = as_double(value);
      if (!d) return std::unexpected("expected float4");
      put(out, static_cast<float>(*d));
      return PgParamWritten::Value;
    }
    case oid::kFloat8: {
      auto d = as_double(value);
      if (!d) return std::unexpected("expected float8");
      put(out, *d);
      return PgParamWritten::Value;
    }
    case oid::kNumeric: {
      // A string is taken digit for digit, which lets a caller pass decimals that a double cannot
      // hold. Other values go through their JSON text, so `true` fails on its first letter.
      auto bytes = decimal_binary(value.is_string() ? std::string(value.get_string())
                                                    : ::corvane::json::to_text(value));
      if (!bytes) return std::unexpected(bytes.error());
      out += *bytes;
      return PgParamWritten::Value;
    }
    case oid::kJson:
    case oid::kJsonb: {
      json::value doc = value;
      // A string that is itself valid JSON is sent as that document: "5" arrives as the number 5.
      // Other strings, and texts nested deeper than 128 levels, fail to parse and are sent as JSON
      // strings.
      if (value.is_string()) {
        json::parse_options opts;
        opts.max_depth = 128;
        boost::system::error_code ec;
        auto parsed = json::parse(value.get_string(), ec, {}, opts);
        if (!ec) doc = std::move(parsed);
      }
      // The binary form of jsonb starts with a version byte, 1; that of json has none.
      if (type == oid::kJsonb) out += '\x01';
      ::corvane::json::append_text(out, doc);
      return PgParamWritten::Value;
    }
    case oid::kUuid: {
      if (!value.is_string()) return std::unexpected("expected uuid string");
      auto u = parse_uuid(value.get_string());
      if (!u) return std::unexpected(u.error());
      out.append(reinterpret_cast<const char*>(u->bytes.data()), 16);
      return PgParamWritten::Value;
    }
    case oid::kDate: {
      if (!value.is_string()) return std::unexpected("expected date string");
      FieldReader r{value.get_string()};
      auto d = read_date(r);
      if (!d) return std::unexpected(d.error());
      // read_date stops after the day, so without this check "2024-01-15x" would pass.
      if (auto ok = r.end(); !ok) return std::unexpected(ok.error());
      // Days before 2000 are negative: 1999-12-31 is -1. Four-digit years keep the result well
      // within int32.
      put(out, static_cast<std::int32_t>(*d - kUnixDaysAt2000));
      return PgParamWritten::Value;
    }
    case oid::kTime: {
      if (!value.is_string()) return std::unexpected("expected time string");
      FieldReader r{value.get_string()};
      auto t = read_time(r);
      if (!t) return std::unexpected(t.error());
      if (auto ok = r.end(); !ok) return std::unexpected(ok.error());
      put(out, *t);
      return PgParamWritten::Value;
    }
    case oid::kTimestamp:
    case oid::kTimestamptz: {
      const bool tz = type == oid::kTimestamptz;
      // Integers are milliseconds since 1970, not seconds; doubles are refused further down.
      if (value.is_int64() || value.is_uint64()) {
        auto ms = as_int(value);
        if (!ms) return std::unexpected(tz ? "expected timestamptz string or millis"
                                           : "expected timestamp string or millis");
        auto micros = epoch_millis_micros(*ms);
        if (!micros) return std::unexpected(micros.error());
        put(out, *micros);
        return PgParamWritten::Value;
      }
      if (!value.is_string()) {
        return std::unexpected(tz ? "expected timestamptz string or millis"
                                  : "expected timestamp string or millis");
      }
      std::string_view text = value.get_string();
      auto instant = rfc3339::parse(text);
      if (instant) {
        put(out, micros_since_2000(*instant));
        return PgParamWritten::Value;
      }
      // A timestamptz must be a full RFC 3339 text. Only a plain timestamp may fall back to the
      // form "2024-01-05 10:30:00", with a space and no zone.
      if (tz) return std::unexpected(instant.error());
      FieldReader r{text};
      auto d = read_date(r);
      if (!d) return std::unexpected(d.error());
      if (auto ok = r.literal(' '); !ok) return std::unexpected(ok.error());
      auto t = read_time(r);
      if (!t) return std::unexpected(t.error());
      if (auto ok = r.end(); !ok) return std::unexpected(ok.error());
      // "2000-01-02 00:00:01" is one day and one second, 86,401,000,000 microseconds.
      put(out, (*d - kUnixDaysAt2000) * 86'400'000'000 + *t);
      return PgParamWritten::Value;
    }
    default:
      return std::unexpected("unsupported parameter type");
  }
}

// Writes pgvector's binary form: a 16-bit dimension count, a 16-bit zero, then each element as a
// float4. [1, 2.5] takes 2 + 2 + 8 = 12 bytes. Null elements are refused, as they are not numbers.
Result encode_vector(const json::value& value, std::string& out) {
  if (!value.is_array()) return std::unexpected("expected array param for vector");
  const auto& a = value.get_array();
  // The count is sent as a signed 16-bit number, so 32767 is the most it can hold.
  if (a.size() >= 32768) return std::unexpected("vector has too many dimensions");
  put(out, static_cast<std::int16_t>(a.size()));
  put(out, static_cast<std::int16_t>(0));
  for (const auto& e : a) {
    auto d = as_double(e);
    if (!d) return std::unexpected("vector element is not a number");
    put(out, static_cast<float>(*d));
  }
  return PgParamWritten::Value;
}

}  // namespace

std::string debug_text(const PgParam& param) {
  return "PgParam(" + ::corvane::json::to_text(param.value) + ")";
}

PgFormat pg_param_format(const PgParamType& type) {
  if (is_binary_scalar(type.oid) || element_of(type.oid) || type.name == "vector") {
    return PgFormat::Binary;
  }
  return PgFormat::Text;
}

std::expected<PgParamWritten, std::string> json_to_pg_param(const boost::json::value& value,
                                                            const PgParamType& type,
                                                            std::string& out) {
  // Nothing is appended for null, nor for an empty string sent as text, so the caller must tell
  // them apart by the returned value.
  if (value.is_null()) return PgParamWritten::Null;
  if (is_binary_scalar(type.oid)) return encode_scalar(value, type.oid, out);
  if (auto elem = element_of(type.oid)) return encode_array(value, *elem, out);
  if (type.name == "vector") return encode_vector(value, out);
  // Strings go without JSON quotes; other values go as their JSON text, so the number 5 is sent as
  // 5.
  if (value.is_string()) out += std::string_view(value.get_string());
  else ::corvane::json::append_text(out, value);
  return PgParamWritten::Value;
}

// Gives one type per value, in order. A null says nothing about its type and counts as text.
std::vector<std::uint32_t> fallback_param_types(const std::vector<boost::json::value>& params) {
  std::vector<std::uint32_t> types;
  types.reserve(params.size());
  for (const auto& p : params) {
    switch (p.kind()) {
      case json::kind::null: case json::kind::string: types.push_back(oid::kText); break;
      case json::kind::bool_: types.push_back(oid::kBool); break;
      case json::kind::int64: case json::kind::uint64: types.push_back(oid::kInt8); break;
      case json::kind::double_: types.push_back(oid::kFloat8); break;
      case json::kind::object: types.push_back(oid::kJsonb); break;
      case json::kind::array: {
        // The first element that is not null decides. [null, 1] becomes int8[], while an empty or
        // all-null array stays text[]. Later elements are not looked at, so [1, 2.5] is also
        // int8[] and encode_array then refuses 2.5.
        std::uint32_t t = oid::kTextArray;
        for (const auto& e : p.get_array()) {
          if (e.is_null()) continue;
          if (e.is_int64() || e.is_uint64()) t = oid::kInt8Array;
          else if (e.is_double()) t = oid::kFloat8Array;
          else if (e.is_bool()) t = oid::kBoolArray;
          break;
        }
        types.push_back(t);
        break;
      }
    }
  }
  return types;
}

}  // namespace corvane::postgres
