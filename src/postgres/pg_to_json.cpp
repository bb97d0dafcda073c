/*
 * Turns column values in PostgreSQL's binary format into JSON. pg_value_to_json picks the path by
 * type: built-in scalars and their arrays by OID, then vectors by type name, then enums. The
 * decoders read through Reader and return nothing when the bytes do not fit the type, which
 * becomes a JSON null at the top. A null in the result can therefore mean an SQL NULL, a value
 * that could not be shown or a type that is not handled.
 */
#include "postgres/pg_to_json.hpp"

#include <cmath>
#include <cstring>

#include <boost/json/parse.hpp>

#include "core/unicode_text.hpp"
#include "postgres/pg_types.hpp"

namespace corvane::postgres {
namespace {

namespace json = boost::json;
using Bytes = std::span<const std::uint8_t>;

// Big-endian reader over one value's bytes; every read checks the remaining length.
struct Reader {
  Bytes b;
  // Must never pass b.size(): the remaining length is an unsigned difference and would wrap round
  // to a huge number. Code that moves it by hand checks the length first.
  std::size_t pos = 0;
  // Meant for types of 2, 4 or 8 bytes. The bytes 01 02 read as a 16-bit integer give 258. On a
  // short read the position does not move.
  template <typename T>
  std::optional<T> next() {
    if (b.size() - pos < sizeof(T)) return std::nullopt;
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) v = (v << 8) | b[pos + i];
    pos += sizeof(T);
    T out;
    if constexpr (sizeof(T) == 8) {
      std::uint64_t u = v;
      // Copying the bits is the defined way to get a float or a signed integer from the unsigned
      // value; a cast would convert a float's number instead.
      std::memcpy(&out, &u, 8);
    } else if constexpr (sizeof(T) == 4) {
      auto u = static_cast<std::uint32_t>(v);
      std::memcpy(&out, &u, 4);
    } else {
      auto u = static_cast<std::uint16_t>(v);
      std::memcpy(&out, &u, 2);
    }
    return out;
  }
  bool done() const { return pos == b.size(); }
};

// A view on the same bytes, valid only as long as they are.
std::string_view as_text(Bytes b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Days since 1970-01-01 to the proleptic Gregorian date (H. Hinnant's civil_from_days).
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  // Shifts the count to start at 0000-03-01, so that the leap day comes last in a year. For day 0
  // this gives era 4, year of era 369 and day of year 306, hence month 1 and day 1 of 1969 counted
  // from March.
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the year that began the March before, so the example becomes
  // 1970-01-01.
  if (m <= 2) ++y;
}

// Thirty years of 365 days and seven leap days. PostgreSQL counts its dates and timestamps from
// 2000-01-01.
constexpr std::int64_t kDaysFrom1970To2000 = 10957;
constexpr std::int64_t kMicrosPerDay = 86'400'000'000;

std::string date_text_from_unix_days(std::int64_t days) {
  std::int64_t y;
  unsigned m, d;
  civil_from_days(days, y, m, d);
  char buf[48];
  // Years outside four digits carry a sign: 10000 is written +10000 and -1 is written -0001.
  if (y >= 0 && y <= 9999) {
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u", static_cast<long long>(y), m, d);
  } else {
    std::snprintf(buf, sizeof buf, "%+05lld-%02u-%02u", static_cast<long long>(y), m, d);
  }
  return buf;
}

// Drops the part below a second: 3'661'500'000 gives 01:01:01. A caller that wants the fraction
// adds it itself.
std::string hms(std::int64_t micros_of_day) {
  const std::int64_t s = micros_of_day / 1'000'000;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld", static_cast<long long>(s / 3600),
                static_cast<long long>(s / 60 % 60), static_cast<long long>(s % 60));
  return buf;
}

// Rounds towards minus infinity, where plain division rounds towards zero. floor_div(-1, 1000) is
// -1, which keeps moments before 2000 in the right day and millisecond.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

json::value float_json(double d) {
  // JSON has no NaN or infinity.
  if (!std::isfinite(d)) return nullptr;
  return d;
}

// The decimal text of a binary numeric, or none for specials and values beyond 96 bits.
std::optional<std::string> numeric_text(Bytes b) {
  Reader r{b};
  auto ndigits = r.next<std::int16_t>();
  auto weight = r.next<std::int16_t>();
  auto sign = r.next<std::uint16_t>();
  auto dscale = r.next<std::uint16_t>();
  if (!ndigits || !weight || !sign || !dscale || *ndigits < 0) return std::nullopt;
  if (*sign != 0 && *sign != 0x4000) return std::nullopt;  // NaN, infinities
  // The digits come in base 10000, and weight is the power of 10000 of the first group. 123.45 has
  // weight 0, the groups 123 and 4500, and a display scale of 2.
  std::vector<int> groups;
  for (int i = 0; i < *ndigits; ++i) {
    auto g = r.next<std::int16_t>();
    if (!g || *g < 0 || *g > 9999) return std::nullopt;
    groups.push_back(*g);
  }
  // Decimal digits with the point after `int_len` digits.
  std::string digits;
  for (int g : groups) {
    char buf[8];
    // Each group must keep its leading zeros: 123 and 4500 join to 01234500, and int_len is 4, so
    // the split is 0123 and 4500.
    std::snprintf(buf, sizeof buf, "%04d", g);
    digits += buf;
  }
  long long int_len = (static_cast<long long>(*weight) + 1) * 4;
  // A value below 0.0001 has a weight under -1, and the zero groups after the point are not sent.
  // With weight -2, int_len is -4 and four zeros go in front.
  if (int_len < 0) {
    digits.insert(0, static_cast<std::size_t>(-int_len), '0');
    int_len = 0;
  }
  // Trailing zero groups are not sent either: 10000 arrives as the single group 1 with weight 1
  // and becomes 00010000.
  if (static_cast<long long>(digits.size()) < int_len) digits.append(int_len - digits.size(), '0');
  std::string int_part = digits.substr(0, int_len);
  std::string frac = digits.substr(int_len);
  // At most 28 decimals are kept. Rounding happens only when more digits were sent than the scale
  // keeps; otherwise zeros fill it up.
  const std::size_t scale = std::min<std::size_t>(*dscale, 28);
  bool round_up = false;
  if (frac.size() > scale) {
    round_up = frac[scale] >= '5';  // half away from zero
    frac.resize(scale);
  } else {
    frac.append(scale - frac.size(), '0');
  }
  std::string all = int_part + frac;
  // Adds one to the last kept digit, turning trailing nines to zeros on the way. If all digits
  // were nines, a new leading 1 is put in front.
  if (round_up) {
    int i = static_cast<int>(all.size()) - 1;
    while (i >= 0 && all[i] == '9') all[i--] = '0';
    if (i >= 0) ++all[i];
    else { all.insert(0, "1"); int_part.insert(0, "0"); }
  }
  auto first = all.find_first_not_of('0');
  std::string unscaled = first == std::string::npos ? "0" : all.substr(first);
  constexpr std::string_view kMax96 = "79228162514264337593543950335";
  // The limit applies to the digits without the point, so decimals count towards it as well. Texts
  // of equal length without leading zeros compare as numbers do.
  if (unscaled.size() > kMax96.size() ||
      (unscaled.size() == kMax96.size() && unscaled > kMax96)) {
    return std::nullopt;
  }
  // Counted from the right, so a digit carried in front falls into the integer part. The integer
  // part may be empty here and is then written as 0.
  const std::size_t ilen = all.size() - scale;
  std::string ip = all.substr(0, ilen);
  auto nz = ip.find_first_not_of('0');
  ip = nz == std::string::npos ? "0" : ip.substr(nz);
  std::string out;
  // A value that rounded to zero gets no minus sign.
  if (*sign == 0x4000 && unscaled != "0") out += '-';
  out += ip;
  if (scale > 0) out += '.' + all.substr(ilen);
  return out;
}

std::optional<json::value> scalar(std::uint32_t oid, Bytes b);

// Reads a one-dimensional array; an empty one has no dimensions and gives []. Arrays of more
// dimensions give nothing, as does one whose element type differs from the column's.
std::optional<json::value> array(std::uint32_t element_oid, Bytes b) {
  Reader r{b};
  auto ndim = r.next<std::int32_t>();
  auto has_null = r.next<std::int32_t>();
  auto elem = r.next<std::uint32_t>();
  if (!ndim || !has_null || !elem || *elem != element_oid) return std::nullopt;
  json::array out;
  if (*ndim == 0) return json::value(std::move(out));
  if (*ndim != 1) return std::nullopt;
  auto len = r.next<std::int32_t>();
  // Read to step over it: the JSON array starts at its first element whatever the lower bound is.
  auto lbound = r.next<std::int32_t>();
  if (!len || !lbound || *len < 0) return std::nullopt;
  out.reserve(static_cast<std::size_t>(*len));
  for (std::int32_t i = 0; i < *len; ++i) {
    auto n = r.next<std::int32_t>();
    if (!n) return std::nullopt;
    // A negative length marks an SQL NULL element, and no bytes follow it.
    if (*n < 0) {
      out.emplace_back(nullptr);
      continue;
    }
    if (b.size() - r.pos < static_cast<std::size_t>(*n)) return std::nullopt;
    auto v = scalar(element_oid, b.subspan(r.pos, static_cast<std::size_t>(*n)));
    // One unreadable element gives up the whole array. A NaN in a float array is not such a case:
    // {1.5,NaN} becomes [1.5,null], while a NaN in a numeric array makes the whole value null.
    if (!v) return std::nullopt;
    out.push_back(std::move(*v));
    r.pos += static_cast<std::size_t>(*n);
  }
  return json::value(std::move(out));
}

// Decodes one value, which must fill its bytes exactly for the fixed-size types. The parameter
// does not hide the namespace in the case labels, because a name before :: is not looked up among
// variables.
std::optional<json::value> scalar(std::uint32_t oid, Bytes b) {
  Reader r{b};
  switch (oid) {
    case oid::kBool:
      if (b.size() != 1) return std::nullopt;
      return json::value(b[0] != 0);
    case oid::kInt2: {
      auto v = r.next<std::int16_t>();
      if (!v || !r.done()) return std::nullopt;
      return json::value(static_cast<std::int64_t>(*v));
    }
    case oid::kInt4: {
      auto v = r.next<std::int32_t>();
      if (!v || !r.done()) return std::nullopt;
      return json::value(static_cast<std::int64_t>(*v));
    }
    case oid::kInt8: {
      auto v = r.next<std::int64_t>();
      if (!v || !r.done()) return std::nullopt;
      return json::value(*v);
    }
    case oid::kFloat4: {
      auto v = r.next<float>();
      if (!v || !r.done()) return std::nullopt;
      return float_json(static_cast<double>(*v));
    }
    case oid::kFloat8: {
      auto v = r.next<double>();
      if (!v || !r.done()) return std::nullopt;
      return float_json(*v);
    }
    case oid::kNumeric: {
      auto t = numeric_text(b);
      if (!t) return std::nullopt;
      // Kept as text, so that no digits are lost in a double.
      return json::value(*t);
    }
    case oid::kText: case oid::kVarchar: case oid::kBpchar: case oid::kName: case oid::kUnknown: {
      if (!text::is_valid_utf8(as_text(b))) return std::nullopt;
      return json::value(as_text(b));
    }
    case oid::kBytea: {
      static constexpr char kHex[] = "0123456789abcdef";
      // The same form as PostgreSQL's hex output: the bytes de ad give \xdead.
      std::string s = "\\x";
      for (auto c : b) {
        s += kHex[c >> 4];
        s += kHex[c & 15];
      }
      return json::value(s);
    }
    case oid::kJson:
    case oid::kJsonb: {
      auto text = as_text(b);
      if (oid == oid::kJsonb) {
        // Binary jsonb is a version byte, 1, followed by the JSON text. Plain json has no such
        // byte.
        if (text.empty() || text[0] != 1) return std::nullopt;
        text.remove_prefix(1);
      }
      boost::system::error_code ec;
      auto v = json::parse(text, ec);
      if (ec) return std::nullopt;
      return v;
    }
    case oid::kUuid: {
      if (b.size() != 16) return std::nullopt;
      static constexpr char kHex[] = "0123456789abcdef";
      std::string s;
      for (std::size_t i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
        s += kHex[b[i] >> 4];
        s += kHex[b[i] & 15];
      }
      return json::value(s);
    }
    case oid::kDate: {
      auto v = r.next<std::int32_t>();
      // The largest and smallest values stand for infinity and minus infinity, which have no
      // calendar date. The timestamps below treat their own extremes alike.
      if (!v || !r.done() || *v == INT32_MAX || *v == INT32_MIN) return std::nullopt;
      return json::value(pg_date_text(*v));
    }
    case oid::kTime: {
      auto v = r.next<std::int64_t>();
      if (!v || !r.done() || *v < 0) return std::nullopt;
      return json::value(pg_time_text(*v));
    }
    case oid::kTimestamp: {
      auto v = r.next<std::int64_t>();
      if (!v || !r.done() || *v == INT64_MAX || *v == INT64_MIN) return std::nullopt;
      // A timestamp without time zone becomes a number, milliseconds since 1970, rounded down. The
      // value 0 gives 946684800000.
      return json::value(floor_div(*v, 1000) + kDaysFrom1970To2000 * 86'400'000);
    }
    case oid::kTimestamptz: {
      auto v = r.next<std::int64_t>();
      if (!v || !r.done() || *v == INT64_MAX || *v == INT64_MIN) return std::nullopt;
      // Splits into a day and a time within it that is never negative: -1 is day -1 with
      // 86'399'999'999 microseconds, written 1999-12-31T23:59:59.999999Z.
      const std::int64_t days = floor_div(*v, kMicrosPerDay);
      const std::int64_t micros = *v - days * kMicrosPerDay;
      std::string s = date_text_from_unix_days(days + kDaysFrom1970To2000) + 'T' + hms(micros);
      const std::int64_t frac = micros % 1'000'000;
      if (frac != 0) {
        char buf[16];
        // Three decimals when the fraction is whole milliseconds, else six; a whole second has
        // none. 1'500'000 ends in 01.500Z.
        if (frac % 1000 == 0) std::snprintf(buf, sizeof buf, ".%03lld", (long long)(frac / 1000));
        else std::snprintf(buf, sizeof buf, ".%06lld", (long long)frac);
        s += buf;
      }
      s += 'Z';
      return json::value(s);
    }
    default:
      return std::nullopt;
  }
}

std::optional<std::uint32_t> array_element(std::uint32_t oid) {
  switch (oid) {
    case oid::kBoolArray: return oid::kBool;
    case oid::kInt2Array: return oid::kInt2;
    case oid::kInt4Array: return oid::kInt4;
    case oid::kInt8Array: return oid::kInt8;
    case oid::kFloat4Array: return oid::kFloat4;
    case oid::kFloat8Array: return oid::kFloat8;
    case oid::kNumericArray: return oid::kNumeric;
    case oid::kTextArray: return oid::kText;
    case oid::kVarcharArray: return oid::kVarchar;
    case oid::kBpcharArray: return oid::kBpchar;
    case oid::kNameArray: return oid::kName;
    case oid::kJsonArray: return oid::kJson;
    case oid::kJsonbArray: return oid::kJsonb;
    case oid::kUuidArray: return oid::kUuid;
    case oid::kDateArray: return oid::kDate;
    case oid::kTimeArray: return oid::kTime;
    case oid::kTimestampArray: return oid::kTimestamp;
    case oid::kTimestamptzArray: return oid::kTimestamptz;
    default: return std::nullopt;
  }
}

// Has to agree with the cases of scalar: a type added only there is not reached for a plain
// column, and one added only here always gives null.
bool is_builtin_scalar(std::uint32_t o) {
  switch (o) {
    case oid::kBool: case oid::kInt2: case oid::kInt4: case oid::kInt8: case oid::kFloat4:
    case oid::kFloat8: case oid::kNumeric: case oid::kText: case oid::kVarchar: case oid::kBpchar:
    case oid::kName: case oid::kUnknown: case oid::kBytea: case oid::kJson: case oid::kJsonb:
    case oid::kUuid: case oid::kDate: case oid::kTime: case oid::kTimestamp:
    case oid::kTimestamptz:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string pg_date_text(std::int32_t days_since_2000) {
  // Widened before the addition, which could overflow 32 bits for dates far in the future.
  return date_text_from_unix_days(static_cast<std::int64_t>(days_since_2000) + kDaysFrom1970To2000);
}

std::string pg_time_text(std::int64_t micros_since_midnight) {
  // PostgreSQL allows 24:00:00 as a time; the remainder writes it as 00:00:00.
  return hms(micros_since_midnight % kMicrosPerDay);
}

std::expected<PgVectorOut, std::string> read_pg_vector(std::span<const std::uint8_t> bytes) {
  // Four bytes cover the header, which is why the read below can be used without a check.
  if (bytes.size() < 4) return std::unexpected("vector payload too short");
  Reader r{bytes};
  auto dim = *r.next<std::int16_t>();
  // Refused before the cast to an unsigned size, where -1 would become an enormous count.
  if (dim < 0) return std::unexpected("vector payload has a negative dimension count");
  // Skips the two bytes after the dimension count. Three dimensions thus need 4 + 12 = 16 bytes.
  r.pos = 4;
  PgVectorOut out;
  out.values.reserve(static_cast<std::size_t>(dim));
  for (int i = 0; i < dim; ++i) {
    auto v = r.next<float>();
    if (!v) return std::unexpected("vector payload truncated");
    out.values.push_back(static_cast<double>(*v));
  }
  return out;
}

boost::json::value pg_value_to_json(const PgColumnType& type, const PgBytes& bytes) {
  if (is_builtin_scalar(type.oid) || array_element(type.oid)) {
    if (!bytes) return nullptr;
    auto v = is_builtin_scalar(type.oid) ? scalar(type.oid, *bytes)
                                         : array(*array_element(type.oid), *bytes);
    if (!v) return nullptr;
    return std::move(*v);
  }
  // Matched by name because an extension's type gets its OID when it is created, so the number
  // differs between databases.
  if (type.name == "vector") {
    if (!bytes) return nullptr;
    auto vec = read_pg_vector(*bytes);
    if (!vec) return nullptr;
    json::array out;
    out.reserve(vec->values.size());
    for (double d : vec->values) out.push_back(float_json(d));
    return out;
  }
  if (type.is_enum) {
    // The binary form of an enum value is its label.
    if (!bytes || !text::is_valid_utf8(as_text(*bytes))) return nullptr;
    return json::value(as_text(*bytes));
  }
  return nullptr;
}

}  // namespace corvane::postgres
