#include "templates/markers.hpp"

#include <array>
#include <cstddef>

#include <unicode/uchar.h>

#include "core/unicode_text.hpp"

namespace corvane::templates {

namespace {

constexpr std::size_t max_closing_positions = 500;

// The text as code points with the byte offset each one starts at; a byte that is not part of
// well-formed UTF-8 counts as one character of its own.
struct Chars {
  std::vector<char32_t> cp;
  std::vector<std::size_t> offset;  // one more entry than cp: the end of the text
};

Chars decode(std::string_view text) {
  Chars out;
  out.cp.reserve(text.size());
  out.offset.reserve(text.size() + 1);
  std::size_t pos = 0;
  while (pos < text.size()) {
    out.offset.push_back(pos);
    if (auto c = text::decode_utf8_at(text, pos)) {
      out.cp.push_back(c->value);
      pos += c->length;
    } else {
      out.cp.push_back(0xFFFD);
      ++pos;
    }
  }
  out.offset.push_back(text.size());
  return out;
}

bool is_alphanumeric(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  const auto u = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(u, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(u);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool ends_with(const std::vector<char32_t>& cp, std::size_t begin, std::size_t end,
               std::u32string_view suffix) {
  if (end - begin < suffix.size()) return false;
  for (std::size_t k = 0; k < suffix.size(); ++k) {
    if (cp[end - suffix.size() + k] != suffix[k]) return false;
  }
  return true;
}

// An action's `input` or `lookup` written as a JSON member or YAML key right before the marker
// names the reference itself, not a value to fill in.
bool follows_input_or_lookup(const std::vector<char32_t>& cp, std::size_t i) {
  static constexpr std::array<std::u32string_view, 6> endings = {
      U"\"input\":\"", U"\"input\": \"", U"\"lookup\":\"", U"\"lookup\": \"", U"input: ",
      U"lookup: "};
  const std::size_t begin = i < 20 ? 0 : i - 20;
  for (auto ending : endings) {
    if (ends_with(cp, begin, i, ending)) return true;
  }
  return false;
}

// Whether the "a|" at position i may open a marker, judged by what stands before it.
bool may_open_at(const std::vector<char32_t>& cp, std::size_t i) {
  if (i == 0) return true;
  const char32_t c = cp[i - 1];
  if (is_alphanumeric(c)) {
    // A marker right after a JSON escape such as "\n" still opens.
    const bool escape_letter = c == 'b' || c == 'f' || c == 'n' || c == 'r' || c == 't';
    return escape_letter && i >= 2 && cp[i - 2] == '\\';
  }
  if (i > 9 && (c == ' ' || c == '"')) return !follows_input_or_lookup(cp, i);
  return true;
}

bool opener_at(const std::vector<char32_t>& cp, std::size_t i) {
  return cp[i] == 'a' && i + 1 < cp.size() && cp[i + 1] == '|';
}

}  // namespace

std::vector<MarkerSpan> find_action_marker_spans(std::string_view text) {
  std::vector<MarkerSpan> found;
  const Chars chars = decode(text);
  const auto& cp = chars.cp;
  const std::size_t n = cp.size();
  std::size_t i = 0;
  while (i < n) {
    if (!opener_at(cp, i) || !may_open_at(cp, i)) {
      ++i;
      continue;
    }
    std::size_t j = i + 2;
    std::size_t open = 1;
    std::size_t depth = 0;
    std::size_t examined = 0;
    std::optional<std::size_t> close;
    while (j < n && examined < max_closing_positions) {
      const char32_t c = cp[j];
      if (c == '\n') break;
      ++examined;
      if (opener_at(cp, j) && may_open_at(cp, j)) {
        ++open;
        j += 2;
        continue;
      }
      if (c == '(' || c == '[' || c == '{') {
        ++depth;
      } else if (c == ')' || c == ']' || c == '}') {
        if (depth > 0) --depth;
      } else if (c == '|' && depth == 0 && (j == i + 2 || cp[j - 1] != '\\')) {
        if (--open == 0) {
          close = j;
          break;
        }
      }
      ++j;
    }
    if (close) {
      found.push_back({chars.offset[i], chars.offset[*close] + 1});
      i = *close + 1;
    } else {
      i += 2;
    }
  }
  return found;
}

std::vector<std::string> find_action_markers(std::string_view text) {
  std::vector<std::string> found;
  for (const auto& span : find_action_marker_spans(text)) {
    found.emplace_back(text.substr(span.begin + 2, span.end - span.begin - 3));
  }
  return found;
}

std::optional<std::string> marker_root_name(std::string_view content) {
  std::string_view s = text::trim_unicode_whitespace(content);
  if (auto arrow = s.find("->"); arrow != std::string_view::npos) {
    s = text::trim_unicode_whitespace(s.substr(0, arrow));
    if (arrow == 0 || s.empty()) return std::nullopt;
  }
  if (s.size() >= 2) {
    const char first = s.front();
    if ((first == '\'' || first == '"' || first == '`') && s.back() == first) {
      s = s.substr(1, s.size() - 2);
    } else if (s.back() == ')') {
      for (std::string_view prefix : {"single_quote(", "double_quote(", "json_esc(",
                                      "json_stringify("}) {
        if (s.starts_with(prefix)) {
          s = s.substr(prefix.size(), s.size() - prefix.size() - 1);
          break;
        }
      }
    }
  }
  if (s.empty()) return std::nullopt;
  if (s.starts_with("string(") || s.starts_with("timestamp:")) return std::string(s);
  s = text::trim_unicode_whitespace(s.substr(0, s.find("::")));
  if (s.empty() || s.find("a|") != std::string_view::npos) return std::nullopt;
  return std::string(s);
}

}  // namespace corvane::templates
