// The math library: the C library's functions of one, two and three numbers, as jq offers them.

#include <cmath>
#include <limits>

#include "jq/natives.hpp"

namespace corvane::jq {

namespace {

// The gate through which the functions below turn a value into a double; strings, null and other
// types are errors and are not converted.
double number_argument(const value& v, std::string_view fn) {
  if (!v.is_number()) throw type_error(fmt::format("{} number required", describe(v), fn));
  return jq::as_double(v);
}

// A whole result stays an exact integer when it fits, as the other arithmetic does.
value number_result(double r) {
  // The bound is 2^53, below which a double holds each whole number exactly. So 1024.0 becomes the
  // integer 1024, while 2^53 itself, fractions, infinities and NaN stay doubles. The finite test
  // must hold before the cast, which is undefined for values out of range.
  if (std::isfinite(r) && r == std::floor(r) && std::fabs(r) < 9.007199254740992e15) {
    return value(static_cast<std::int64_t>(r));
  }
  return value(r);
}

template <double (*F)(double)>
bool unary(const CallSite& c) {
  // These functions take their number from the input, unlike the two- and three-number forms
  // below, which read their arguments and leave the input alone.
  return c.out(number_result(F(number_argument(c.in, ""))));
}

// Two-argument functions take every pair of their arguments' values, the last argument outermost.
template <double (*F)(double, double)>
bool binary(const CallSite& c) {
  // With pow(2, 3; 2) the outer loop gives b = 2 and the inner one a = 2 and then 3, so the
  // outputs are 4 and 9. The result of c.out is handed back through both loops, so a consumer's
  // false reaches the caller.
  return c.each(1, [&](value b) {
    return c.each(0, [&](value a) {
      return c.out(number_result(F(number_argument(a, ""), number_argument(b, ""))));
    });
  });
}

template <double (*F)(double, double, double)>
bool ternary(const CallSite& c) {
  // The nesting follows the rule of the two-number form: z changes slowest and x fastest, and F
  // still receives them in the order x, y, z.
  return c.each(2, [&](value z) {
    return c.each(1, [&](value y) {
      return c.each(0, [&](value x) {
        return c.out(number_result(
            F(number_argument(x, ""), number_argument(y, ""), number_argument(z, ""))));
      });
    });
  });
}

double exp10_of(double x) { return std::pow(10.0, x); }
double significand_of(double x) {
  // Zero, infinities and NaN have no significand to scale and are returned as they are.
  if (x == 0 || !std::isfinite(x)) return x;
  int e = 0;
  // frexp gives a magnitude from 0.5 up to but not including 1, so doubling brings it to between 1
  // and 2: 10 is 0.625 * 2^4, which gives 1.25. The sign is kept.
  return std::frexp(x, &e) * 2;
}
double gamma_of(double x) { return std::lgamma(x); }
// The quotient is rounded to the nearest integer, not cut off as in fmod, so the result can be
// negative: 5 and 3 give -1 here and 2 with fmod.
double drem_of(double x, double y) { return std::remainder(x, y); }
// A binary exponent as a whole number, held where every result is already 0 or an infinity;
// NaN as the lowest.
long exponent_of(double e) {
  constexpr double kBound = 1e5;
  // NaN and the bounds are dealt with before the cast below, which would be undefined for NaN or
  // for a value too large for a long. Fractions are then cut towards zero, so 2.7 counts as 2.
  if (std::isnan(e) || e <= -kBound) return -static_cast<long>(kBound);
  if (e >= kBound) return static_cast<long>(kBound);
  return static_cast<long>(e);
}
double ldexp_of(double x, double e) { return std::ldexp(x, static_cast<int>(exponent_of(e))); }
// The exponent is not made whole here, unlike in ldexp and scalbln: 1 and 0.5 give the square root
// of 2.
double scalb_of(double x, double e) { return x * std::pow(2.0, e); }
double scalbln_of(double x, double e) { return std::scalbln(x, exponent_of(e)); }
// Halves go to the even neighbour in the default rounding mode, so 2.5 gives 2, where round gives
// 3.
double nearbyint_of(double x) { return std::nearbyint(x); }
double logb_of(double x) { return std::logb(x); }
double nexttoward_of(double x, double y) { return std::nexttoward(x, static_cast<long double>(y)); }

bool frexp_native(const CallSite& c) {
  int e = 0;
  const double m = std::frexp(number_argument(c.in, ""), &e);
  // The pair is [mantissa, exponent], with the input equal to mantissa * 2^exponent: 8 gives [0.5,
  // 4].
  return c.out(array{number_result(m), value(static_cast<std::int64_t>(e))});
}

bool modf_native(const CallSite& c) {
  double whole = 0;
  const double frac = std::modf(number_argument(c.in, ""), &whole);
  // The fraction comes first and both parts carry the input's sign: -3.5 gives [-0.5, -3].
  return c.out(array{number_result(frac), number_result(whole)});
}

bool lgamma_r_native(const CallSite& c) {
  int sign = 0;
  // The logarithm is of the gamma function's absolute value, so the sign is returned beside it;
  // this variant hands it over through the pointer and not through a global.
  const double r = ::lgamma_r(number_argument(c.in, ""), &sign);
  return c.out(array{number_result(r), value(static_cast<std::int64_t>(sign))});
}

// Integers keep their exact value through the rounding functions and abs.
template <double (*F)(double)>
bool rounding(const CallSite& c) {
  // Integers must leave before the conversion to double, which would round those beyond 2^53:
  // 9007199254740993 would come back as 9007199254740992.
  if (c.in.is_int64() || c.in.is_uint64()) {
    if (!c.in.is_number()) throw type_error(describe(c.in) + " number required");
    return c.out(c.in);
  }
  const double r = F(number_argument(c.in, ""));
  // The limit lies just under 2^63, about 9.223e18, so the cast cannot overflow. Larger results,
  // infinities and NaN are given out as doubles.
  if (std::isfinite(r) && std::fabs(r) < 9.2e18) return c.out(static_cast<std::int64_t>(r));
  return c.out(r);
}

bool fabs_native(const CallSite& c) {
  if (c.in.is_int64()) {
    if (c.in.get_int64() >= 0) return c.out(c.in);
    if (c.in.get_int64() != std::numeric_limits<std::int64_t>::min()) return c.out(-c.in.get_int64());
    // The lowest 64-bit integer has no positive counterpart in its own type, and negating it would
    // overflow. Its magnitude, 2^63, is therefore given as an unsigned integer.
    return c.out(static_cast<std::uint64_t>(1) << 63);
  }
  if (c.in.is_uint64()) return c.out(c.in);
  return c.out(std::fabs(number_argument(c.in, "")));
}

// jq's abs: numbers lose their sign, anything else passes unchanged.
bool abs_native(const CallSite& c) {
  if (!c.in.is_number()) return c.out(c.in);
  // Integers skip this test and are handled exactly in fabs_native. NaN fails the comparison and
  // goes there as well.
  if (c.in.is_double() && c.in.get_double() >= 0) return c.out(c.in);
  return fabs_native(c);
}

// nan and infinite are the quotients of 0 and 1 over 0, which the / operator refuses.
bool nan_native(const CallSite& c) { return c.out(jq::divide_numbers(value(0), value(0))); }
bool infinite_native(const CallSite& c) { return c.out(jq::divide_numbers(value(1), value(0))); }

bool isnan_native(const CallSite& c) {
  // Only a double can hold NaN, so integers give false, and so do strings, null and other types:
  // this test raises no error, unlike the two below.
  return c.out(c.in.is_double() && std::isnan(c.in.get_double()));
}

bool isinfinite_native(const CallSite& c) {
  return c.out(std::isinf(number_argument(c.in, "")));
}

bool isnormal_native(const CallSite& c) {
  // False for zero, subnormal numbers, infinities and NaN.
  return c.out(std::isnormal(number_argument(c.in, "")));
}

bool sqrt_native(const CallSite& c) { return c.out(number_result(std::sqrt(number_argument(c.in, "")))); }

// The number in each row is the count of arguments and must agree with the indices its function
// passes to c.each: 0 for those reading the input, 2 for binary and 3 for ternary. Some names
// share one function: exp10 with pow10, while gamma gives the same logarithm as lgamma and tgamma
// is the gamma function itself.
constexpr NativeEntry entries[] = {
    {"nan", 0, nan_native},
    {"infinite", 0, infinite_native},
    {"isnan", 0, isnan_native},
    {"isinfinite", 0, isinfinite_native},
    {"isnormal", 0, isnormal_native},
    {"floor", 0, rounding<std::floor>},
    {"ceil", 0, rounding<std::ceil>},
    {"round", 0, rounding<std::round>},
    {"trunc", 0, rounding<std::trunc>},
    {"rint", 0, rounding<std::rint>},
    {"nearbyint", 0, rounding<nearbyint_of>},
    {"fabs", 0, fabs_native},
    {"abs", 0, abs_native},
    {"sqrt", 0, sqrt_native},
    {"acos", 0, unary<std::acos>},
    {"acosh", 0, unary<std::acosh>},
    {"asin", 0, unary<std::asin>},
    {"asinh", 0, unary<std::asinh>},
    {"atan", 0, unary<std::atan>},
    {"atanh", 0, unary<std::atanh>},
    {"cbrt", 0, unary<std::cbrt>},
    {"cos", 0, unary<std::cos>},
    {"cosh", 0, unary<std::cosh>},
    {"exp", 0, unary<std::exp>},
    {"exp10", 0, unary<exp10_of>},
    {"pow10", 0, unary<exp10_of>},
    {"exp2", 0, unary<std::exp2>},
    {"expm1", 0, unary<std::expm1>},
    {"gamma", 0, unary<gamma_of>},
    {"lgamma", 0, unary<std::lgamma>},
    {"tgamma", 0, unary<std::tgamma>},
    {"j0", 0, unary<::j0>},
    {"j1", 0, unary<::j1>},
    {"y0", 0, unary<::y0>},
    {"y1", 0, unary<::y1>},
    {"log", 0, unary<std::log>},
    {"log10", 0, unary<std::log10>},
    {"log1p", 0, unary<std::log1p>},
    {"log2", 0, unary<std::log2>},
    {"logb", 0, unary<logb_of>},
    {"significand", 0, unary<significand_of>},
    {"sin", 0, unary<std::sin>},
    {"sinh", 0, unary<std::sinh>},
    {"tan", 0, unary<std::tan>},
    {"tanh", 0, unary<std::tanh>},
    {"frexp", 0, frexp_native},
    {"modf", 0, modf_native},
    {"lgamma_r", 0, lgamma_r_native},
    {"atan2", 2, binary<std::atan2>},
    {"copysign", 2, binary<std::copysign>},
    {"drem", 2, binary<drem_of>},
    {"fdim", 2, binary<std::fdim>},
    {"fmax", 2, binary<std::fmax>},
    {"fmin", 2, binary<std::fmin>},
    {"fmod", 2, binary<std::fmod>},
    {"hypot", 2, binary<std::hypot>},
    {"ldexp", 2, binary<ldexp_of>},
    {"nextafter", 2, binary<std::nextafter>},
    {"nexttoward", 2, binary<nexttoward_of>},
    {"pow", 2, binary<std::pow>},
    {"scalb", 2, binary<scalb_of>},
    {"scalbln", 2, binary<scalbln_of>},
    {"fma", 3, ternary<std::fma>},
};

}  // namespace

// The span points into the static table above, so it stays valid for the whole run and can be kept
// without a copy.
std::span<const NativeEntry> math_natives() { return entries; }

}  // namespace corvane::jq
