// Helpers of the builtin families: sorting, keys, numbers, containment, regex results, base32, times.

#include "jq/interpreter.hpp"
#include <ctime>
#include "core/json_read.hpp"
#include "core/unicode_text.hpp"

namespace corvane::jq {


// Seconds since the epoch (or a broken-down time) written in UTC with a strftime format.
std::string format_time(const value& input, const std::string& format) {
  const value seconds = input.is_array() ? value(seconds_of(input, "strftime/1")) : input;
  if (!seconds.is_number()) throw type_error("strftime/1 requires parsed datetime inputs");
  const double d = jq::as_double(seconds);
  if (!std::isfinite(d) || std::fabs(d) > 1e15) throw type_error("strftime/1: time out of range");
  const std::time_t t = static_cast<std::time_t>(std::floor(d));
  std::tm tm{};
  if (!gmtime_r(&t, &tm)) throw type_error("strftime/1: time out of range");
  char buf[512];
  const std::size_t n = std::strftime(buf, sizeof buf, format.c_str(), &tm);
  if (n == 0 && !format.empty()) throw type_error("strftime/1: unknown system failure");
  return std::string(buf, n);
}

std::vector<value> sorted_copy(const array& a) {
  std::vector<value> items(a.begin(), a.end());
  std::stable_sort(items.begin(), items.end(),
                   [](const value& x, const value& y) { return jq::compare(x, y) < 0; });
  return items;
}

std::size_t code_point_count(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < s.size(); ++n) {
    auto cp = text::decode_utf8_at(s, pos);
    pos += cp ? cp->length : 1;
  }
  return n;
}

value keys_of(const value& v, bool sorted) {
  array out;
  if (const auto* o = v.if_object()) {
    for (const auto& m : *o) out.emplace_back(m.key());
    if (sorted) {
      auto items = sorted_copy(out);
      out = array(items.begin(), items.end());
    }
    return out;
  }
  if (const auto* a = v.if_array()) {
    for (std::size_t i = 0; i < a->size(); ++i) out.emplace_back(static_cast<std::int64_t>(i));
    return out;
  }
  throw type_error(describe(v) + " has no keys");
}

value to_number(const value& v) {
  if (v.is_number()) return v;
  if (const auto* s = v.if_string()) {
    auto parsed = json::read_json(*s);
    if (parsed && parsed->is_number()) return *parsed;
    throw type_error(fmt::format("Cannot parse '{}' as JSON", std::string_view(*s)));
  }
  throw type_error(describe(v) + " cannot be parsed as a number");
}

value flatten(const array& a, double depth) {
  array out;
  for (const auto& e : a) {
    if (e.is_array() && depth > 0) {
      const value inner = flatten(e.get_array(), depth - 1);
      for (const auto& x : inner.get_array()) out.push_back(x);
    } else {
      out.push_back(e);
    }
  }
  return out;
}

const array& need_array(const value& v, std::string_view what) {
  if (!v.is_array()) throw type_error(fmt::format("Cannot {} {}", what, describe(v)));
  return v.get_array();
}

std::string need_string(const value& v, std::string_view fn) {
  if (!v.is_string()) throw type_error(fmt::format("{} input must be a string", fn));
  return std::string(v.get_string());
}

bool contains(const value& a, const value& b) {
  if (a.is_object() && b.is_object()) {
    for (const auto& m : b.get_object()) {
      auto it = a.get_object().find(m.key());
      if (it == a.get_object().end() || !contains(it->value(), m.value())) return false;
    }
    return true;
  }
  if (a.is_array() && b.is_array()) {
    for (const auto& x : b.get_array()) {
      bool found = false;
      for (const auto& y : a.get_array()) found = found || contains(y, x);
      if (!found) return false;
    }
    return true;
  }
  if (a.is_string() && b.is_string()) {
    return std::string_view(a.get_string()).find(std::string_view(b.get_string())) !=
           std::string_view::npos;
  }
  if (jq::type_name(a) == jq::type_name(b)) return jq::compare(a, b) == 0;
  throw type_error(fmt::format("{} and {} cannot have their containment checked", describe(a),
                               describe(b)));
}

jq::Regex make_regex(const value& re, const value& flags) {
  if (!re.is_string()) throw type_error(describe(re) + " cannot be matched, as it is not a string");
  const std::string_view letters = flags.is_string() ? std::string_view(flags.get_string()) : "";
  auto rx = jq::compile_regex(re.get_string(), letters);
  if (!rx) throw type_error(std::move(rx.error()));
  return std::move(*rx);
}

// The pieces of `s` between the matches of `rx`, the empty ones included.
array split_by_regex(const jq::Regex& rx, std::string_view s) {
  array r;
  std::size_t last = 0;
  for (const auto& m : jq::find_matches(rx, s, true)) {
    r.emplace_back(s.substr(last, m.begin - last));
    last = m.end;
  }
  r.emplace_back(s.substr(last));
  return r;
}

// The named captures of one match: name to text, null for a group that took no part.
object capture_object(const jq::GroupMatch& m, const std::vector<std::string>& names,
                      std::string_view s) {
  object o;
  for (std::size_t k = 0; k < m.groups.size() && k < names.size(); ++k) {
    if (names[k].empty()) continue;
    const auto& g = m.groups[k];
    o[names[k]] = g ? value(s.substr(g->begin, g->end - g->begin)) : value(nullptr);
  }
  return o;
}

// `s` with its matches of `rx` replaced by what `replacement(captures)` gives for each.
std::string replace_matches(const jq::Regex& rx, std::string_view s, bool all,
                            const std::function<std::string(object)>& replacement) {
  const auto names = jq::group_names(rx);
  std::string r;
  std::size_t last = 0;
  for (const auto& m : jq::find_group_matches(rx, s, all)) {
    r += s.substr(last, m.whole.begin - last);
    r += replacement(capture_object(m, names, s));
    last = m.whole.end;
  }
  r += s.substr(last);
  return r;
}

// One match as jq describes it: offsets and lengths in code points, every capture group with its
// name (null when unnamed); a group that took no part has offset -1 and string null.
value match_object(const jq::GroupMatch& m, const std::vector<std::string>& names,
                   std::string_view s) {
  auto span_object = [&](const jq::MatchSpan& span) {
    object o;
    o["offset"] = static_cast<std::int64_t>(code_point_count(s.substr(0, span.begin)));
    const std::string_view text = s.substr(span.begin, span.end - span.begin);
    o["length"] = static_cast<std::int64_t>(code_point_count(text));
    o["string"] = s.substr(span.begin, span.end - span.begin);
    return o;
  };
  object whole = span_object(m.whole);
  array captures;
  for (std::size_t k = 0; k < m.groups.size(); ++k) {
    object c;
    if (m.groups[k]) {
      c = span_object(*m.groups[k]);
    } else {
      c["offset"] = -1;
      c["length"] = 0;
      c["string"] = nullptr;
    }
    c["name"] = k < names.size() && !names[k].empty() ? value(names[k]) : value(nullptr);
    captures.push_back(std::move(c));
  }
  whole["captures"] = std::move(captures);
  return whole;
}

// A regex argument given as [pattern, flags] or as the pattern alone.
std::pair<value, value> regex_arguments(const value& re, const value& flags) {
  if (const auto* a = re.if_array()) {
    if (a->empty() || a->size() > 2) throw type_error(describe(re) + " is not a string or array");
    return {(*a)[0], a->size() > 1 ? (*a)[1] : flags};
  }
  return {re, flags};
}

constexpr std::string_view base32_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

std::string base32_encode(std::string_view bytes) {
  std::string out;
  std::size_t i = 0;
  for (; i < bytes.size(); i += 5) {
    std::uint64_t chunk = 0;
    const std::size_t n = std::min<std::size_t>(5, bytes.size() - i);
    for (std::size_t k = 0; k < 5; ++k) {
      chunk = (chunk << 8) | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
    }
    // 1..5 input bytes give 2, 4, 5, 7 or 8 significant characters.
    static constexpr std::size_t significant[] = {0, 2, 4, 5, 7, 8};
    for (std::size_t k = 0; k < 8; ++k) {
      out += k < significant[n] ? base32_alphabet[(chunk >> (35 - 5 * k)) & 31] : '=';
    }
  }
  return out;
}

std::optional<std::string> base32_decode(std::string_view text) {
  std::string out;
  std::uint64_t bits = 0;
  int count = 0;
  for (char c : text) {
    if (c == '=') break;
    const char upper = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const auto at = base32_alphabet.find(upper);
    if (at == std::string_view::npos) return std::nullopt;
    bits = (bits << 5) | at;
    count += 5;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  return out;
}

// A broken-down time [year, month (0-11), day, hours, minutes, seconds, weekday, day of year].
value broken_down(double seconds) {
  if (!std::isfinite(seconds) || std::fabs(seconds) > 1e15) {
    throw type_error("gmtime() time out of range");
  }
  const double whole = std::floor(seconds);
  const std::time_t t = static_cast<std::time_t>(whole);
  std::tm tm{};
  if (!gmtime_r(&t, &tm)) throw type_error("gmtime() time out of range");
  const double sec = tm.tm_sec + (seconds - whole);
  value sec_value = sec == std::floor(sec) ? value(static_cast<std::int64_t>(sec)) : value(sec);
  return array{static_cast<std::int64_t>(tm.tm_year) + 1900, tm.tm_mon, tm.tm_mday, tm.tm_hour,
               tm.tm_min, sec_value, tm.tm_wday, tm.tm_yday};
}

// Seconds since the epoch of a broken-down time (fractions of the seconds dropped).
std::int64_t seconds_of(const value& v, std::string_view fn) {
  const auto* a = v.if_array();
  if (!a || a->size() < 6) throw type_error(fmt::format("{} requires array of 6 numbers", fn));
  for (std::size_t k = 0; k < 6; ++k) {
    if (!(*a)[k].is_number()) {
      throw type_error(fmt::format("{} requires parsed datetime inputs", fn));
    }
  }
  std::tm tm{};
  tm.tm_year = static_cast<int>(jq::as_double((*a)[0])) - 1900;
  tm.tm_mon = static_cast<int>(jq::as_double((*a)[1]));
  tm.tm_mday = static_cast<int>(jq::as_double((*a)[2]));
  tm.tm_hour = static_cast<int>(jq::as_double((*a)[3]));
  tm.tm_min = static_cast<int>(jq::as_double((*a)[4]));
  tm.tm_sec = static_cast<int>(std::floor(jq::as_double((*a)[5])));
  return static_cast<std::int64_t>(timegm(&tm));
}

// Names and arities of the built-in functions; a call of anything else does not compile.

}  // namespace corvane::jq
