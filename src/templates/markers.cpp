#include "templates/markers.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>

#include <unicode/uchar.h>

#include "core/unicode_text.hpp"
#include "templates/provenance.hpp"

namespace corvane::templates {

namespace {

constexpr std::size_t max_closing_positions = 500;

bool is_alphanumeric(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  const auto u = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(u, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(u);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// The code points before a position of the scan, as many as judging an opener there needs, and
// how many there are. The scan reads the text once, in place: it holds no copy of it.
class Behind {
 public:
  void push(char32_t c) {
    last_[count_ % kKept] = c;
    ++count_;
  }
  std::size_t count() const { return count_; }
  // The code point `k` places before the position (0: the one right before); k < min(count, 20).
  char32_t back(std::size_t k) const { return last_[(count_ - 1 - k) % kKept]; }
  bool ends_with(std::u32string_view suffix) const {
    if (suffix.size() > std::min(count_, kKept)) return false;
    for (std::size_t k = 0; k < suffix.size(); ++k) {
      if (back(k) != suffix[suffix.size() - 1 - k]) return false;
    }
    return true;
  }

 private:
  static constexpr std::size_t kKept = 20;
  std::array<char32_t, kKept> last_{};
  std::size_t count_ = 0;
};

// An action's `input` or `lookup` written as a JSON member or YAML key right before the marker
// names the reference itself, not a value to fill in.
bool follows_input_or_lookup(const Behind& behind) {
  static constexpr std::array<std::u32string_view, 6> endings = {
      U"\"input\":\"", U"\"input\": \"", U"\"lookup\":\"", U"\"lookup\": \"", U"input: ",
      U"lookup: "};
  for (auto ending : endings) {
    if (behind.ends_with(ending)) return true;
  }
  return false;
}

// Whether an "a|" may open a marker, judged by what stands before it.
bool may_open(const Behind& behind) {
  const std::size_t i = behind.count();
  if (i == 0) return true;
  const char32_t c = behind.back(0);
  if (is_alphanumeric(c)) {
    // A marker right after a JSON escape such as "\n" still opens.
    const bool escape_letter = c == 'b' || c == 'f' || c == 'n' || c == 'r' || c == 't';
    return escape_letter && i >= 2 && behind.back(1) == '\\';
  }
  if (i > 9 && (c == ' ' || c == '"')) return !follows_input_or_lookup(behind);
  return true;
}

bool opener_at(std::string_view text, std::size_t pos) {
  return text[pos] == 'a' && pos + 1 < text.size() && text[pos + 1] == '|';
}

// One character of the scan and where the next starts. A byte that is not part of well-formed
// UTF-8 counts as one character of its own; a span of run data counts as one character, its
// closing mark, so that nothing inside it is ever read as part of a marker.
struct Char {
  char32_t value;
  std::size_t next;
};

Char char_at(std::string_view text, std::size_t pos) {
  if (static_cast<unsigned char>(text[pos]) == 0xEE && text.compare(pos, 3, data_open) == 0) {
    if (auto end = data_span_end(text, pos); end != std::string_view::npos) return {0xE011, end};
  }
  if (auto c = text::decode_utf8_at(text, pos)) return {c->value, pos + c->length};
  return {0xFFFD, pos + 1};
}

struct Closing {
  std::size_t end;  // one past the closing bar
  Behind behind;    // the code points up to it
};

// Whether the text from `at` on reads as the start of a reference: a name followed by "::", "->"
// or "(".
bool reads_as_reference(std::string_view text, std::size_t at) {
  auto name_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '_' || c == '.' || c == '-';
  };
  std::size_t j = at;
  while (j < text.size() && name_char(text[j]) && text.compare(j, 2, "->") != 0) ++j;
  if (j == at || j == text.size()) return false;
  return text.compare(j, 2, "::") == 0 || text.compare(j, 2, "->") == 0 || text[j] == '(';
}

// The bar that closes the marker opened at `at` (with `behind` before it), if one does within
// 500 positions and before a line feed. An "a|" inside it opens a marker of its own; when the
// marker then never closes, the first such "a|" of its own content is instead the last member of
// its path ("a") and its bar (`a|body::x.a|`), unless what follows reads as a reference that only
// lacks its bar.
std::optional<Closing> closing_bar(std::string_view text, std::size_t at, Behind behind) {
  behind.push('a');
  behind.push('|');
  std::size_t j = at + 2;
  std::size_t open = 1;
  std::size_t depth = 0;
  bool in_key = false;  // inside the quotes of a key in brackets (`['a|b']`): all of it is the name
  std::optional<Closing> member_end;
  bool inner_seen = false;
  for (std::size_t examined = 0; j < text.size() && examined < max_closing_positions; ++examined) {
    const Char c = char_at(text, j);
    if (c.value == '\n') break;
    if (in_key || (c.value == '\'' && behind.back(0) == '[')) {
      in_key = in_key ? c.value != '\'' : true;
    } else if (opener_at(text, j) && may_open(behind)) {
      if (open == 1 && depth == 0 && !inner_seen) {
        inner_seen = true;
        if (!reads_as_reference(text, j + 2)) {
          member_end = Closing{j + 2, behind};
          member_end->behind.push('a');
          member_end->behind.push('|');
        }
      }
      ++open;
      behind.push('a');
      behind.push('|');
      j += 2;
      continue;
    } else if (c.value == '(' || c.value == '[' || c.value == '{') {
      ++depth;
    } else if (c.value == ')' || c.value == ']' || c.value == '}') {
      if (depth > 0) --depth;
    } else if (c.value == '|' && depth == 0 && behind.back(0) != '\\') {
      if (--open == 0) {
        behind.push('|');
        return Closing{j + 1, behind};
      }
    }
    behind.push(c.value);
    j = c.next;
  }
  return member_end;
}

}  // namespace

std::vector<MarkerSpan> find_action_marker_spans(std::string_view text) {
  std::vector<MarkerSpan> found;
  Behind behind;
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (opener_at(text, pos) && may_open(behind)) {
      if (auto close = closing_bar(text, pos, behind)) {
        found.push_back({pos, close->end});
        pos = close->end;
        behind = close->behind;
      } else {
        behind.push('a');
        behind.push('|');
        pos += 2;
      }
      continue;
    }
    const Char c = char_at(text, pos);
    behind.push(c.value);
    pos = c.next;
  }
  return found;
}

std::optional<std::size_t> first_unclosed_opener(std::string_view text) {
  Behind behind;
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (opener_at(text, pos) && may_open(behind)) {
      auto close = closing_bar(text, pos, behind);
      if (!close) return pos;
      pos = close->end;
      behind = close->behind;
      continue;
    }
    const Char c = char_at(text, pos);
    behind.push(c.value);
    pos = c.next;
  }
  return std::nullopt;
}

std::optional<std::size_t> marker_closing_at_start(std::string_view text) {
  if (text.empty() || !opener_at(text, 0)) return std::nullopt;
  auto close = closing_bar(text, 0, Behind{});
  if (!close) return std::nullopt;
  return close->end;
}

std::string blank_quoted_keys(std::string_view content) {
  std::string out(content);
  bool in_key = false;
  for (std::size_t k = 0; k < out.size(); ++k) {
    if (static_cast<unsigned char>(out[k]) == 0xEE && out.compare(k, 3, data_open) == 0) {
      // Run data is one character of the text: it holds no key.
      if (auto end = data_span_end(out, k); end != std::string::npos) k = end - 1;
    } else if (in_key) {
      in_key = out[k] != '\'';
      if (in_key) out[k] = '_';
    } else {
      in_key = out[k] == '\'' && k > 0 && out[k - 1] == '[';
    }
  }
  return out;
}

bool holds_inner_marker(std::string_view content) {
  if (content.find('|') == std::string_view::npos) return false;
  return !find_action_marker_spans(blank_quoted_keys(content)).empty();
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

std::string unresolved_required_marker(const config::RequiredSetting& setting,
                                       std::string_view marker, bool null) {
  std::string_view left_undone = "no connection is made with it";
  if (setting.kind == config::RequiredKind::Value) {
    left_undone = "nothing is sent or written without it";
  } else if (setting.kind == config::RequiredKind::Key) {
    left_undone = "no check passes without it";
  }
  return std::string(setting.name) + ": the marker " + std::string(marker) + " resolves to " +
         (null ? "null" : "nothing") + "; " + std::string(left_undone);
}

std::optional<std::string> first_reference_marker(std::string_view text) {
  for (const auto& span : find_action_marker_spans(text)) {
    const std::string_view marker = text.substr(span.begin, span.end - span.begin);
    if (marker.find("::") != std::string_view::npos) return std::string(marker);
  }
  return std::nullopt;
}

}  // namespace corvane::templates
