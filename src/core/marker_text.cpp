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
