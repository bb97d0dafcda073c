#include "runners/command_line.hpp"

#include "templates/markers.hpp"

namespace corvane::runners {

std::expected<CommandLine, std::string> parse_command_line(std::string_view run) {
  const auto spans = templates::find_action_marker_spans(run);
  CommandLine out;
  CommandWord word;
  bool in_word = false;  // a quote pair starts a word even when it holds nothing
  Quoting quoting = Quoting::None;
  auto finish = [&] {
    if (in_word) out.words.push_back(std::move(word));
    word = {};
    in_word = false;
  };
  std::size_t next_span = 0;
  for (std::size_t i = 0; i < run.size();) {
    while (next_span < spans.size() && spans[next_span].begin < i) ++next_span;
    if (next_span < spans.size() && spans[next_span].begin == i) {
      const auto& span = spans[next_span];
      word.text.append(run.substr(span.begin, span.end - span.begin));
      word.has_markers = true;
      in_word = true;
      out.markers.push_back({span.begin, span.end, quoting});
      i = span.end;
      continue;
    }
    const char c = run[i];
    switch (quoting) {
      case Quoting::Single:
        if (c == '\'') {
          quoting = Quoting::None;
        } else {
          word.text += c;
        }
        ++i;
        break;
      case Quoting::Double:
        if (c == '"') {
          quoting = Quoting::None;
          ++i;
        } else if (c == '\\' && i + 1 < run.size() &&
                   (run[i + 1] == '$' || run[i + 1] == '`' || run[i + 1] == '"' ||
                    run[i + 1] == '\\' || run[i + 1] == '\n')) {
          if (run[i + 1] != '\n') word.text += run[i + 1];  // backslash-newline joins lines
          i += 2;
        } else {
          word.text += c;
          ++i;
        }
        break;
      case Quoting::None:
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
          finish();
          ++i;
        } else if (c == '\'' || c == '"') {
          quoting = c == '\'' ? Quoting::Single : Quoting::Double;
          in_word = true;
          ++i;
        } else if (c == '\\' && i + 1 < run.size()) {
          if (run[i + 1] != '\n') {
            word.text += run[i + 1];
            in_word = true;
          }
          i += 2;
        } else {
          word.text += c;
          in_word = true;
          ++i;
        }
        break;
    }
  }
  if (quoting != Quoting::None) {
    return std::unexpected(quoting == Quoting::Single ? "run has an unclosed ' quote"
                                                      : "run has an unclosed \" quote");
  }
  finish();
  return out;
}

std::string shell_quoted(std::string_view value, Quoting quoting) {
  std::string out;
  switch (quoting) {
    case Quoting::None:
    case Quoting::Single:
      if (quoting == Quoting::None) out += '\'';
      for (char c : value) {
        if (c == '\'') {
          out += "'\\''";
        } else {
          out += c;
        }
      }
      if (quoting == Quoting::None) out += '\'';
      return out;
    case Quoting::Double:
      for (char c : value) {
        if (c == '\\' || c == '"' || c == '$' || c == '`') out += '\\';
        out += c;
      }
      return out;
  }
  return out;
}

}  // namespace corvane::runners
