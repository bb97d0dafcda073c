#include "core/json_write.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include <boost/json/value.hpp>

namespace corvane::json {
namespace {

// Shortest round-trip digits of a finite, non-zero |x| and the decimal exponent of the first digit:
// x = 0.d1d2d3... * 10^(exp10 + 1).
struct Digits {
  std::string digits;
  int exp10 = 0;
};

Digits shortest_digits(double x) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(x), std::chars_format::scientific);
  std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
  auto e = text.find('e');
  Digits d;
  for (char c : text.substr(0, e)) {
    if (c != '.') d.digits.push_back(c);
  }
  d.exp10 = std::atoi(std::string(text.substr(e + 1)).c_str());
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  return d;
}

// Digits placed in plain notation: integer part, and fraction (may be empty).
void append_plain(std::string& out, const Digits& d, bool keep_point_zero) {
  const int n = static_cast<int>(d.digits.size());
  if (d.exp10 < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-d.exp10 - 1), '0');
    out += d.digits;
    return;
  }
  if (d.exp10 + 1 >= n) {
    out += d.digits;
    out.append(static_cast<std::size_t>(d.exp10 + 1 - n), '0');
    if (keep_point_zero) out += ".0";
    return;
  }
  out.append(d.digits, 0, static_cast<std::size_t>(d.exp10 + 1));
  out += '.';
  out.append(d.digits, static_cast<std::size_t>(d.exp10 + 1));
}

void append_number(std::string& out, double x) {
  if (!std::isfinite(x)) {
    out += "null";
    return;
  }
  if (x == 0) {
    out += std::signbit(x) ? "-0.0" : "0.0";
    return;
  }
  if (x < 0) out += '-';
  const double ax = std::fabs(x);
  Digits d = shortest_digits(ax);
  if (ax >= 1e-5 && ax < 1e16) {
    append_plain(out, d, true);
    return;
  }
  out += d.digits[0];
  if (d.digits.size() > 1) {
    out += '.';
    out.append(d.digits, 1);
  }
  out += 'e';
  out += std::to_string(d.exp10);
}

template <class Integer>
void append_integer(std::string& out, Integer n) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  out.append(digits, static_cast<std::size_t>(end - digits));
}

// The length of a value's compact text without escapes, numbers counted at their longest.
std::size_t compact_size_hint(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return 4;
    case boost::json::kind::bool_: return 5;
    case boost::json::kind::int64:
    case boost::json::kind::uint64: return 20;
    case boost::json::kind::double_: return 24;
    case boost::json::kind::string: return v.get_string().size() + 2;
    case boost::json::kind::array: {
      std::size_t n = 2;
      for (const auto& e : v.get_array()) n += compact_size_hint(e) + 1;
      return n;
    }
    case boost::json::kind::object: {
      std::size_t n = 2;
      for (const auto& m : v.get_object()) n += m.key().size() + 4 + compact_size_hint(m.value());
      return n;
    }
  }
  return 0;
}

void append_indent(std::string& out, int depth) { out.append(static_cast<std::size_t>(depth) * 2, ' '); }

void append_value(std::string& out, const boost::json::value& v, bool pretty, int depth) {
  switch (v.kind()) {
    case boost::json::kind::null: out += "null"; return;
    case boost::json::kind::bool_: out += v.get_bool() ? "true" : "false"; return;
    case boost::json::kind::int64: append_integer(out, v.get_int64()); return;
    case boost::json::kind::uint64: append_integer(out, v.get_uint64()); return;
    case boost::json::kind::double_: append_number(out, v.get_double()); return;
    case boost::json::kind::string: append_quoted(out, v.get_string()); return;
    case boost::json::kind::array: {
      const auto& a = v.get_array();
      out += '[';
      bool first = true;
      for (const auto& e : a) {
        if (!first) out += ',';
        first = false;
        if (pretty) {
          out += '\n';
          append_indent(out, depth + 1);
        }
        append_value(out, e, pretty, depth + 1);
      }
      if (pretty && !a.empty()) {
        out += '\n';
        append_indent(out, depth);
      }
      out += ']';
      return;
    }
    case boost::json::kind::object: {
      const auto& o = v.get_object();
      out += '{';
      bool first = true;
      for (const auto& m : o) {
        if (!first) out += ',';
        first = false;
        if (pretty) {
          out += '\n';
          append_indent(out, depth + 1);
        }
        append_quoted(out, m.key());
        out += pretty ? ": " : ":";
        append_value(out, m.value(), pretty, depth + 1);
      }
      if (pretty && !o.empty()) {
        out += '\n';
        append_indent(out, depth);
      }
      out += '}';
      return;
    }
  }
}

}  // namespace

void append_quoted(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  for (std::size_t at = 0; at < s.size();) {
    // Runs that need no escape go in whole.
    std::size_t run = at;
    while (run < s.size()) {
      const auto c = static_cast<unsigned char>(s[run]);
      if (c < 0x20 || c == '"' || c == '\\') break;
      ++run;
    }
    out.append(s.substr(at, run - at));
    if (run == s.size()) break;
    at = run + 1;
    const auto c = static_cast<unsigned char>(s[run]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 0xF];
    }
  }
  out += '"';
}

std::string quoted(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  append_quoted(out, s);
  return out;
}

void append_text(std::string& out, const boost::json::value& v) { append_value(out, v, false, 0); }

std::string to_text(const boost::json::value& v) {
  // Sized first, so that the text of a large document is built in one allocation rather than
  // copied at every doubling (escapes past the estimate may still grow it once).
  std::string out;
  out.reserve(compact_size_hint(v));
  append_value(out, v, false, 0);
  return out;
}

std::string to_pretty_text(const boost::json::value& v) {
  std::string out;
  append_value(out, v, true, 0);
  return out;
}

std::string number_text(double x) {
  std::string out;
  append_number(out, x);
  return out;
}

std::string plain_decimal(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
  if (x == 0) return std::signbit(x) ? "-0" : "0";
  std::string out;
  if (x < 0) out += '-';
  append_plain(out, shortest_digits(std::fabs(x)), false);
  return out;
}

}  // namespace corvane::json
