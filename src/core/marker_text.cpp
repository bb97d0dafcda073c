#include "core/marker_text.hpp"

namespace corvane::text {

std::vector<std::string> extract_action_markers(std::string_view text) {
  std::vector<std::string> out;
  bool inside = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!inside && text[i] == 'a' && i + 1 < text.size() && text[i + 1] == '|') {
      inside = true;
      start = i;
    } else if (inside && text[i] == '|' && i > start + 1) {
      out.emplace_back(text.substr(start + 2, i - start - 2));
      inside = false;
    }
  }
  return out;
}

namespace {

bool is_word_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

}  // namespace

std::vector<MarkerSpan> expression_marker_spans(std::string_view text) {
  std::vector<MarkerSpan> spans;
  std::size_t i = 0;
  while (i + 1 < text.size()) {
    const char c = text[i];
    if ((c == 'a' || c == 'e' || c == 'i') && text[i + 1] == '|' &&
        (i == 0 || !is_word_char(text[i - 1]))) {
      const auto close = text.find('|', i + 2);
      if (close == std::string_view::npos) break;
      spans.push_back({i, close + 1});
      i = close + 1;
      continue;
    }
    ++i;
  }
  return spans;
}

std::string unescape_pipes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '|') {
      out += '|';
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace corvane::text
