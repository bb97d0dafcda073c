/*
 * Parses a media type in one left-to-right pass over the text and builds two results side by side:
 * the split, unquoted parts, and a copy of the source that is lowered in place where case does not
 * matter. One index, moved by two small lambdas, carries the position, and the first thing out of
 * place ends the parse with nothing.
 */
#include "http_server/media_type.hpp"

#include "core/unicode_text.hpp"
#include "http_server/http_types.hpp"

namespace corvane::http_server {
namespace {

// The token characters of HTTP. Blanks, '/', ';', '=' and '"' are not among them, so each ends a
// token.
bool is_token_char(char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+': case '-':
    case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

// Lowers [from, to) without changing the length, so offsets found in the source stay valid in the
// copy.
void lower_range(std::string& s, std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to; ++i) {
    s[i] = text::ascii_lower_char(s[i]);
  }
}

}  // namespace

// Names are stored lowered and compared exactly, so ask in lower case. Of repeated names the first
// wins.
std::optional<std::string_view> MediaType::param(std::string_view name) const {
  for (const auto& [n, v] : params) {
    if (n == name) return std::string_view(v);
  }
  return std::nullopt;
}

std::optional<MediaType> parse_media_type(std::string_view text) {
  if (!is_visible_ascii(text)) return std::nullopt;
  MediaType out;
  out.normalized = std::string(text);
  std::size_t i = 0, n = text.size();
  auto skip_blanks = [&] {
    while (i < n && (text[i] == ' ' || text[i] == '\t')) ++i;
  };
  auto token = [&]() -> std::pair<std::size_t, std::size_t> {
    std::size_t start = i;
    while (i < n && is_token_char(text[i])) ++i;
    return {start, i};
  };
  auto [ts, te] = token();
  if (ts == te || i >= n || text[i] != '/') return std::nullopt;
  ++i;
  auto [ss, se] = token();
  if (ss == se) return std::nullopt;
  out.type = text::ascii_lower(text.substr(ts, te - ts));
  out.subtype = text::ascii_lower(text.substr(ss, se - ss));
  lower_range(out.normalized, ts, se);
  for (;;) {
    skip_blanks();
    if (i == n) break;
    if (text[i] != ';') return std::nullopt;
    ++i;
    skip_blanks();
    // A trailing ';' is accepted, as in "text/html;", but "text/html;;" fails on the empty name.
    if (i == n) break;
    auto [ns, ne] = token();
    if (ns == ne || i >= n || text[i] != '=') return std::nullopt;
    ++i;
    std::string name = text::ascii_lower(text.substr(ns, ne - ns));
    lower_range(out.normalized, ns, ne);
    std::string value;
    std::size_t vs = i;
    if (i < n && text[i] == '"') {
      ++i;
      bool closed = false;
      while (i < n) {
        char c = text[i++];
        if (c == '\\' && i < n) {
          value.push_back(text[i++]);
        } else if (c == '"') {
          closed = true;
          break;
        } else {
          value.push_back(c);
        }
      }
      if (!closed) return std::nullopt;
    } else {
      auto [s, e] = token();
      if (s == e) return std::nullopt;
      value = std::string(text.substr(s, e - s));
    }
    // The range from vs includes any quotes: charset="UTF-8" gives the value utf-8 and the
    // normalized text charset="utf-8".
    if (name == "charset") {
      value = text::ascii_lower(value);
      lower_range(out.normalized, vs, i);
    }
    out.params.emplace_back(std::move(name), std::move(value));
  }
  return out;
}

}  // namespace corvane::http_server
