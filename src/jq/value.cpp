/*
 * Orders, combines and prints jq values. Ordering starts from rank(): values of different rank are
 * settled by it alone, and compare() looks inside numbers, strings, arrays and objects only when
 * the ranks match. Arithmetic tries signed 64-bit integers through exact_int() first and falls
 * back to as_double() when an operand or the result is not such an integer. The functions keep no
 * state, so a result depends on the arguments alone.
 */
#include "jq/value.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "core/json_write.hpp"

namespace corvane::jq {

namespace {

// False and true get separate ranks, so compare() settles booleans without a case of their own;
// the three number kinds share rank 3 and need compare_numbers().
int rank(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return 0;
    case boost::json::kind::bool_: return v.get_bool() ? 2 : 1;
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_: return 3;
    case boost::json::kind::string: return 4;
    case boost::json::kind::array: return 5;
    case boost::json::kind::object: return 6;
  }
  return 0;
}

int compare_numbers(const boost::json::value& a, const boost::json::value& b) {
  if (a.is_int64() && b.is_int64()) {
    return a.get_int64() < b.get_int64() ? -1 : a.get_int64() > b.get_int64() ? 1 : 0;
  }
  if (a.is_uint64() && b.is_uint64()) {
    return a.get_uint64() < b.get_uint64() ? -1 : a.get_uint64() > b.get_uint64() ? 1 : 0;
  }
  // A negative b is below any unsigned value. Otherwise the swapped call lands in the branch below
  // and its sign is flipped: 5 unsigned against 3 gives -(-1) = 1.
  if (a.is_uint64() && b.is_int64()) return b.get_int64() < 0 ? 1 : -compare_numbers(b, a);
  if (a.is_int64() && b.is_uint64()) {
    if (a.get_int64() < 0) return -1;
    const auto x = static_cast<std::uint64_t>(a.get_int64());
    return x < b.get_uint64() ? -1 : x > b.get_uint64() ? 1 : 0;
  }
  const double x = as_double(a);
  const double y = as_double(b);
  // NaN sorts below every number, as in jq.
  if (std::isnan(x)) return std::isnan(y) ? 0 : -1;
  if (std::isnan(y)) return 1;
  return x < y ? -1 : x > y ? 1 : 0;
}

// The views point into the object's own keys, so it must outlive them unchanged.
std::vector<std::string_view> sorted_keys(const boost::json::object& o) {
  std::vector<std::string_view> keys;
  for (const auto& m : o) keys.push_back(m.key());
  std::sort(keys.begin(), keys.end());
  return keys;
}

// An integer that fits a signed 64-bit number, whichever way the reader stored it.
std::optional<std::int64_t> exact_int(const boost::json::value& v) {
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64() && v.get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(v.get_uint64());
  }
  return std::nullopt;
}

}  // namespace

std::string_view type_name(const boost::json::value& v) {
  switch (rank(v)) {
    case 0: return "null";
    case 1:
    case 2: return "boolean";
    case 3: return "number";
    case 4: return "string";
    case 5: return "array";
    default: return "object";
  }
}

double as_double(const boost::json::value& v) {
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  if (v.is_uint64()) return static_cast<double>(v.get_uint64());
  if (v.is_double()) return v.get_double();
  return 0;
}

std::int64_t index_of_number(const boost::json::value& v) {
  constexpr std::int64_t kBound = std::int64_t{1} << 62;
  if (v.is_int64()) return std::clamp(v.get_int64(), -kBound, kBound);
  if (v.is_uint64()) return static_cast<std::int64_t>(std::min<std::uint64_t>(v.get_uint64(), kBound));
  // Fractions go down, not toward zero: -1.5 becomes -2. The range and NaN tests come before the
  // cast because converting a double outside the int64 range is undefined.
  const double d = std::floor(as_double(v));
  if (std::isnan(d) || d <= -static_cast<double>(kBound)) return -kBound;
  if (d >= static_cast<double>(kBound)) return kBound;
  return static_cast<std::int64_t>(d);
}

int compare(const boost::json::value& a, const boost::json::value& b) {
  const int ra = rank(a);
  const int rb = rank(b);
  if (ra != rb) return ra < rb ? -1 : 1;
  switch (ra) {
    case 3: return compare_numbers(a, b);
    case 4: {
      const int c = a.get_string().subview().compare(b.get_string().subview());
      return c < 0 ? -1 : c > 0 ? 1 : 0;
    }
    case 5: {
      const auto& x = a.get_array();
      const auto& y = b.get_array();
      // The first unequal pair decides, so [1,3] sorts after [1,2,9]; length counts only when one
      // array is a prefix of the other.
      for (std::size_t i = 0; i < x.size() && i < y.size(); ++i) {
        if (int c = compare(x[i], y[i])) return c;
      }
      return x.size() < y.size() ? -1 : x.size() > y.size() ? 1 : 0;
    }
    case 6: {
      const auto& x = a.get_object();
      const auto& y = b.get_object();
      const auto kx = sorted_keys(x);
      const auto ky = sorted_keys(y);
      // Key lists are settled before values: {"a":9} is below {"b":1} whatever they hold.
      for (std::size_t i = 0; i < kx.size() && i < ky.size(); ++i) {
        if (kx[i] != ky[i]) return kx[i] < ky[i] ? -1 : 1;
      }
      if (kx.size() != ky.size()) return kx.size() < ky.size() ? -1 : 1;
      for (auto k : kx) {
        if (int c = compare(x.at(k), y.at(k))) return c;
      }
      return 0;
    }
    default: return 0;
  }
}

bool truthy(const boost::json::value& v) { return !(v.is_null() || (v.is_bool() && !v.get_bool())); }

boost::json::value add_numbers(const boost::json::value& a, const boost::json::value& b) {
  // Unsigned values above INT64_MAX give no exact_int and take the double path, as does a sum that
  // overflows: INT64_MAX + 1 becomes 9223372036854775808.0.
  if (auto x = exact_int(a), y = exact_int(b); x && y) {
    std::int64_t r = 0;
    if (!__builtin_add_overflow(*x, *y, &r)) return r;
  }
  return as_double(a) + as_double(b);
}

boost::json::value subtract_numbers(const boost::json::value& a, const boost::json::value& b) {
  if (auto x = exact_int(a), y = exact_int(b); x && y) {
    std::int64_t r = 0;
    if (!__builtin_sub_overflow(*x, *y, &r)) return r;
  }
  return as_double(a) - as_double(b);
}

boost::json::value multiply_numbers(const boost::json::value& a, const boost::json::value& b) {
  if (auto x = exact_int(a), y = exact_int(b); x && y) {
    std::int64_t r = 0;
    if (!__builtin_mul_overflow(*x, *y, &r)) return r;
  }
  return as_double(a) * as_double(b);
}

boost::json::value divide_numbers(const boost::json::value& a, const boost::json::value& b) {
  if (auto x = exact_int(a), y = exact_int(b); x && y && *y != 0) {
    // The minimum divided by -1 overflows, and % on that pair is undefined too, so it must be
    // excluded before the remainder is taken. Only exact divisions stay integers: 6/3 is 2, while
    // 7/2 falls through to 3.5.
    if (!(*x == std::numeric_limits<std::int64_t>::min() && *y == -1) && *x % *y == 0) {
      return *x / *y;
    }
  }
  return as_double(a) / as_double(b);
}

std::string number_text(const boost::json::value& v) {
  if (v.is_int64()) return std::to_string(v.get_int64());
  if (v.is_uint64()) return std::to_string(v.get_uint64());
  const double d = v.get_double();
  if (std::isnan(d)) return "null";
  // JSON has no infinity, so the largest finite double is written for it.
  if (std::isinf(d)) return d > 0 ? "1.7976931348623157e+308" : "-1.7976931348623157e+308";
  if (d == std::trunc(d) && std::fabs(d) < 1e17) return json::plain_decimal(d);
  return json::number_text(d);
}

}  // namespace corvane::jq
