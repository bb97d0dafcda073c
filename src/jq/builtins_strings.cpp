// String builtins: case, trimming, prefixes and suffixes, splitting on a separator, joining, and
// the code points of a string.

#include "jq/natives.hpp"

#include "core/unicode_text.hpp"

namespace corvane::jq {

// An empty input gives an empty array, not an array holding one empty string. Otherwise n hits of
// a non-empty separator give n + 1 pieces, so "a,b," split on "," gives "a", "b" and "".
value split_text(std::string_view s, std::string_view sep) {
  array out;
  if (s.empty()) return out;
  // An empty separator needs its own loop: the search below would hit at start every time and
  // never move on.
  if (sep.empty()) {
    for (std::size_t pos = 0; pos < s.size();) {
      const std::size_t len = code_point_length(s, pos);
      out.emplace_back(s.substr(pos, len));
      pos += len;
    }
    return out;
  }
  std::size_t start = 0;
  while (true) {
    auto hit = s.find(sep, start);
    // For "a,,b" and ",": the hit at 1 gives "a", the hit at 2 gives "", and no hit from 3 on
    // gives "b". After a trailing separator start equals s.size(), which substr accepts, yielding
    // the last empty piece.
    out.emplace_back(s.substr(start, hit == std::string_view::npos ? std::string_view::npos : hit - start));
    if (hit == std::string_view::npos) break;
    start = hit + sep.size();
  }
  return out;
}

namespace {

// Only the letters of ASCII change case.
template <bool Lower>
bool ascii_case_native(const CallSite& c) {
  const std::string given = need_string(c.in, Lower ? "ascii_downcase" : "ascii_upcase");
  const std::string s = Lower ? text::ascii_lower(given) : text::ascii_upper(given);
  return c.out(value(s, built_storage()));
}

// The code points with Unicode's White_Space property.
bool is_white_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// Narrows the range [begin, end) by whole characters. The left side goes first, so a string of
// nothing but white space ends with begin equal to end and the right loop does not run.
template <bool Left, bool Right>
bool trim_native(const CallSite& c) {
  if (!c.in.is_string()) throw type_error("trim input must be a string");
  const std::string_view s = c.in.get_string();
  std::size_t begin = 0;
  std::size_t end = s.size();
  if (Left) {
    while (begin < end) {
      auto cp = text::decode_utf8_at(s, begin);
      if (!cp || !is_white_space(cp->value)) break;
      begin += cp->length;
    }
  }
  if (Right) {
    while (end > begin) {
      // Back to the first byte of the last character.
      std::size_t start = end - 1;
      while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
      auto cp = text::decode_utf8_at(s, start);
      // The decoded character must fill the bytes up to end exactly; a stray continuation byte
      // fails this and stops the trimming. U+3000 takes three bytes, so start lies three below end
      // and all three go at once.
      if (!cp || start + cp->length != end || !is_white_space(cp->value)) break;
      end = start;
    }
  }
  if (begin == 0 && end == s.size()) return c.out(c.in);
  return c.out(value(s.substr(begin, end - begin), built_storage()));
}

// ltrimstr and rtrimstr leave anything but a string with that prefix (suffix) as it is.
template <bool Prefix>
bool trimstr_native(const CallSite& c) {
  return c.each(0, [&](value affix) {
    if (!c.in.is_string() || !affix.is_string()) return c.out(c.in);
    const std::string_view s = c.in.get_string();
    const std::string_view x = affix.get_string();
    // An empty prefix matches every string and removes nothing.
    if (Prefix && s.starts_with(x)) return c.out(value(s.substr(x.size()), built_storage()));
    if (!Prefix && s.ends_with(x)) return c.out(value(s.substr(0, s.size() - x.size()), built_storage()));
    return c.out(c.in);
  });
}

// Unlike ltrimstr and rtrimstr, a non-string on either side is an error here rather than passed
// over.
template <bool Prefix>
bool starts_ends_native(const CallSite& c) {
  return c.each(0, [&](value affix) {
    if (!c.in.is_string() || !affix.is_string()) {
      throw type_error(Prefix ? "startswith() requires string inputs" : "endswith() requires string inputs");
    }
    const std::string_view s = c.in.get_string();
    const std::string_view x = affix.get_string();
    return c.out(Prefix ? s.starts_with(x) : s.ends_with(x));
  });
}

// Gives one array per output of the separator argument.
bool split_native(const CallSite& c) {
  return c.each(0, [&](value sep) {
    if (!c.in.is_string() || !sep.is_string()) {
      throw type_error("split input and separator must be strings");
    }
    return c.out(split_text(c.in.get_string(), sep.get_string()));
  });
}

// The values joined by the separator (null joins as ""): null elements as "", numbers and booleans
// as their text; anything else cannot be added to a string.
bool join_native(const CallSite& c) {
  return c.each(0, [&](value sep) {
    boost::json::string r(built_storage());
    // A flag rather than a test for an empty r, because null and "" elements leave r empty yet
    // still need a separator after them: [null, "a"] joined by "-" gives "-a".
    bool first = true;
    Interpreter::iterate_borrowed(c.in, [&](const value& v) {
      if (!first) {
        // The separator is looked at only from the second element on, so [1] joined by an array
        // gives "1" without an error.
        if (sep.is_string()) {
          // Passes the full length r is about to reach, not just the bytes added, and does so
          // before r grows.
          charge_bytes(r.size() + sep.get_string().size());
          r += std::string_view(sep.get_string());
        } else if (!sep.is_null()) {
          throw type_error(fmt::format("{} and {} cannot be added", describe(value(r)), describe(sep)));
        }
      }
      first = false;
      if (v.is_string()) {
        charge_bytes(r.size() + v.get_string().size());
        r += std::string_view(v.get_string());
      } else if (v.is_number()) {
        r += jq::number_text(v);
      } else if (v.is_bool()) {
        r += v.get_bool() ? "true" : "false";
      } else if (!v.is_null()) {
        // The message describes the text joined so far, which already ends in the separator.
        throw type_error(fmt::format("{} and {} cannot be added", describe(value(r)), describe(v)));
      }
      return true;
    });
    return c.out(value(std::move(r)));
  });
}

bool explode_native(const CallSite& c) {
  const std::string s = need_string(c.in, "explode");
  array r;
  for (std::size_t pos = 0; pos < s.size();) {
    auto cp = text::decode_utf8_at(s, pos);
    r.emplace_back(static_cast<std::int64_t>(cp ? cp->value : 0xFFFD));
    // An undecodable byte counts as one U+FFFD and is stepped over alone, so the loop always
    // advances and decoding resumes at the next byte.
    pos += cp ? cp->length : 1;
  }
  return c.out(std::move(r));
}

// Code points outside Unicode or in the surrogate range become U+FFFD; fractions round down.
bool implode_native(const CallSite& c) {
  if (!c.in.is_array()) throw type_error("implode input must be an array");
  std::string s;
  for (const auto& v : c.in.get_array()) {
    // NaN is refused here because it would pass both range comparisons below and reach the integer
    // cast, which is undefined for it.
    if (!v.is_number() || (v.is_double() && std::isnan(v.get_double()))) {
      throw type_error((v.is_number() ? std::string("number (null)") : describe(v)) +
                       " can't be imploded, unicode codepoint needs to be numeric");
    }
    const double d = jq::as_double(v);
    // The range is tested on the double, before the cast, since converting an out-of-range double
    // is undefined. 65.9 becomes 65, while -0.5 is already below 0 and becomes U+FFFD.
    auto cp = d < 0 || d > 0x10FFFF ? 0xFFFDu : static_cast<std::uint32_t>(d);
    if (cp >= 0xD800 && cp < 0xE000) cp = 0xFFFD;
    text::append_utf8(s, cp);
  }
  return c.out(value(s, built_storage()));
}

// The character of one code point.
bool ascii_native(const CallSite& c) {
  if (!c.in.is_number()) throw type_error("Implode input must be an array of codepoints");
  const double cp = jq::as_double(c.in);
  // Values that implode would replace with U+FFFD are errors here.
  if (cp < 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000)) {
    throw type_error("Invalid codepoint literal");
  }
  std::string r;
  text::append_utf8(r, static_cast<std::uint32_t>(cp));
  return c.out(value(r));
}

// Counts bytes, not characters: "é" stored as one code point gives 2.
bool utf8bytelength_native(const CallSite& c) {
  if (!c.in.is_string()) throw type_error(describe(c.in) + " only strings have UTF-8 byte length");
  return c.out(static_cast<std::int64_t>(c.in.get_string().size()));
}

// The number is the count of arguments, which bounds the indexes a function may pass to each.
// Template flags let one function serve two or three names.
constexpr NativeEntry entries[] = {
    {"ascii_downcase", 0, ascii_case_native<true>},
    {"ascii_upcase", 0, ascii_case_native<false>},
    {"trim", 0, trim_native<true, true>},
    {"ltrim", 0, trim_native<true, false>},
    {"rtrim", 0, trim_native<false, true>},
    {"ltrimstr", 1, trimstr_native<true>},
    {"rtrimstr", 1, trimstr_native<false>},
    {"startswith", 1, starts_ends_native<true>},
    {"endswith", 1, starts_ends_native<false>},
    {"split", 1, split_native},
    {"join", 1, join_native},
    {"explode", 0, explode_native},
    {"implode", 0, implode_native},
    {"ascii", 0, ascii_native},
    {"utf8bytelength", 0, utf8bytelength_native},
};

}  // namespace

// The table has static storage, so the span stays valid after the return.
std::span<const NativeEntry> string_natives() { return entries; }

}  // namespace corvane::jq
