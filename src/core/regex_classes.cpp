/*
 * Two independent text rewrites. unicode_classes makes one pass from left to right, with in_class
 * as the only state it carries between characters. like_to_regex translates byte by byte and emits
 * no class escapes. Neither validates the pattern or reports an error.
 */
#include "core/regex_classes.hpp"

namespace corvane::regex {

namespace {

// The class bodies that give \s, \d and \w their Unicode meaning; the engine's own are ASCII.
constexpr std::string_view space_body =
    R"(\x{9}-\x{D}\x{20}\x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F})"
    R"(\x{205F}\x{3000})";
// The bodies carry no brackets, so the same text fits inside a user's class or a new one.
constexpr std::string_view digit_body = R"(\p{Nd})";
constexpr std::string_view word_body = R"(\p{L}\p{M}\p{Nd}\p{Nl}\p{Pc}\x{200C}\x{200D})";

}  // namespace

std::string unicode_classes(std::string_view pattern) {
  std::string out;
  out.reserve(pattern.size());
  bool in_class = false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '\\' && i + 1 < pattern.size()) {
      const char e = pattern[i + 1];
      if (e == 'Q') {
        // A quoted run is copied as it is, up to and with its \E.
        const auto end = pattern.find("\\E", i + 2);
        const auto stop = end == std::string_view::npos ? pattern.size() : end + 2;
        out.append(pattern.substr(i, stop - i));
        // The loop's ++i then lands on the first byte after the run.
        i = stop - 1;
        continue;
      }
      std::string_view body;
      if (e == 's' || e == 'S') body = space_body;
      if (e == 'd' || e == 'D') body = digit_body;
      if (e == 'w' || e == 'W') body = word_body;
      const bool negated = e == 'S' || e == 'D' || e == 'W';
      // Other escapes are copied in pairs, so \\d stays a backslash and a d, and \[ opens no
      // class. A complement can't be spliced into a class as a list of members.
      if (body.empty() || (in_class && negated)) {
        out += c;
        out += e;
      } else if (in_class) {
        out += body;
      } else {
        // \D becomes [^\p{Nd}], while [\d_] becomes [\p{Nd}_].
        out += negated ? "[^" : "[";
        out += body;
        out += ']';
      }
      ++i;
      continue;
    }
    if (!in_class && c == '[') {
      in_class = true;
      out += c;
      if (i + 1 < pattern.size() && pattern[i + 1] == '^') out += pattern[++i];
      // A "]" right at the start of a class is a member, not its end.
      if (i + 1 < pattern.size() && pattern[i + 1] == ']') out += pattern[++i];
      continue;
    }
    // In [[:alpha:]\d] the inner ] must not clear in_class, or \d would get brackets of its own.
    if (in_class && c == '[' && i + 1 < pattern.size() && pattern[i + 1] == ':') {
      const auto end = pattern.find(":]", i + 2);
      if (end != std::string_view::npos) {
        out.append(pattern.substr(i, end + 2 - i));
        i = end + 1;
        continue;
      }
    }
    if (in_class && c == ']') in_class = false;
    out += c;
  }
  return out;
}

std::string like_to_regex(std::string_view pattern, bool case_insensitive) {
  constexpr std::string_view special = "#$&()*+-.?[\\]^{|}~";
  std::string out = case_insensitive ? "(?i)^" : "^";
  for (char c : pattern) {
    if (c == '%') {
      out += ".*";
    } else if (c == '_') {
      out += '.';
    } else {
      // a.b_% becomes ^a\.b..*$. A backslash is escaped too, so it can't escape a following % or
      // _.
      if (special.find(c) != std::string_view::npos) out += '\\';
      out += c;
    }
  }
  out += '$';
  return out;
}

}  // namespace corvane::regex
