#include "transform_formats/paths.hpp"

#include <charconv>
#include <cstdint>

#include "core/json_write.hpp"

namespace corvane::transform_formats {

namespace {

// Array index rule of simple paths: optional "+", then decimal digits that fit 64 bits.
std::optional<std::uint64_t> segment_index(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

const boost::json::value* apply_segment(const boost::json::value& v, std::string_view seg) {
  if (const auto* arr = v.if_array()) {
    auto i = segment_index(seg);
    if (!i || *i >= arr->size()) return nullptr;
    return &(*arr)[*i];
  }
  if (const auto* obj = v.if_object()) {
    auto it = obj->find(seg);
    return it == obj->end() ? nullptr : &it->value();
  }
  return nullptr;
}

// Reads a bracket segment starting after "[", returning the position after the closing "]".
std::size_t read_bracket(std::string_view text, std::size_t i, std::string& seg, bool double_quotes) {
  char quote = 0;
  while (i < text.size()) {
    char c = text[i];
    if (quote) {
      if (c == quote) {
        quote = 0;
      } else {
        seg.push_back(c);
      }
    } else if (c == '\'' || (double_quotes && c == '"')) {
      quote = c;
    } else if (c == ']') {
      return i + 1;
    } else {
      seg.push_back(c);
    }
    ++i;
  }
  return i;
}

// Segments as the value reader sees them (see value_at_simple_path).
std::vector<std::string> value_path_segments(std::string_view text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  if (!text.empty() && text[0] == '.') i = 1;
  bool want_segment = true;  // a segment must follow (start, or after a dot)
  while (true) {
    if (i >= text.size()) {
      if (want_segment && i > 0 && text[i - 1] == '.') out.emplace_back();
      break;
    }
    if (text[i] == '[') {
      std::string seg;
      i = read_bracket(text, i + 1, seg, false);
      out.push_back(std::move(seg));
      want_segment = false;
      if (i < text.size() && text[i] == '.') {
        ++i;
        want_segment = true;
      }
      continue;
    }
    std::size_t end = text.find_first_of(".[", i);
    if (end == std::string_view::npos) end = text.size();
    if (end > i || (want_segment && (end == text.size() || text[end] == '.'))) {
      out.emplace_back(text.substr(i, end - i));
    }
    i = end;
    want_segment = false;
    if (i < text.size() && text[i] == '.') {
      ++i;
      want_segment = true;
    }
  }
  return out;
}

// Segments of split_simple_path: "$" dropped, no empty segments from dots, both quote kinds.
std::vector<std::string> split_simple_path(std::string_view text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  if (!text.empty() && text[0] == '$') i = 1;
  while (i < text.size()) {
    char c = text[i];
    if (c == '.') {
      ++i;
    } else if (c == '[') {
      std::string seg;
      i = read_bracket(text, i + 1, seg, true);
      out.push_back(std::move(seg));
    } else {
      std::size_t end = text.find_first_of(".[", i);
      if (end == std::string_view::npos) end = text.size();
      out.emplace_back(text.substr(i, end - i));
      i = end;
    }
  }
  return out;
}

void append_escaped(std::string& out, std::string_view token) {
  for (char c : token) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out.push_back(c);
    }
  }
}

std::string unescape(std::string_view token) {
  std::string out;
  out.reserve(token.size());
  for (std::size_t i = 0; i < token.size(); ++i) {
    if (token[i] == '~' && i + 1 < token.size() && (token[i + 1] == '0' || token[i + 1] == '1')) {
      out.push_back(token[i + 1] == '0' ? '~' : '/');
      ++i;
    } else {
      out.push_back(token[i]);
    }
  }
  return out;
}

template <typename V>
V* lookup(V& data, std::string_view pointer) {
  if (pointer.empty()) return &data;
  if (pointer.front() != '/') return nullptr;
  V* cur = &data;
  std::size_t pos = 1;
  while (true) {
    std::size_t end = pointer.find('/', pos);
    std::string token = unescape(pointer.substr(pos, end == std::string_view::npos
                                                         ? std::string_view::npos
                                                         : end - pos));
    if (auto* arr = cur->if_array()) {
      if (token.empty() || (token.size() > 1 && token[0] == '0')) return nullptr;
      std::uint64_t idx = 0;
      auto [p, ec] = std::from_chars(token.data(), token.data() + token.size(), idx);
      if (ec != std::errc() || p != token.data() + token.size() || idx >= arr->size()) {
        return nullptr;
      }
      cur = &(*arr)[idx];
    } else if (auto* obj = cur->if_object()) {
      auto it = obj->find(token);
      if (it == obj->end()) return nullptr;
      cur = &it->value();
    } else {
      return nullptr;
    }
    if (end == std::string_view::npos) return cur;
    pos = end + 1;
  }
}

}  // namespace

std::optional<boost::json::value> value_at_simple_path(const boost::json::value& data,
                                                       std::string_view path) {
  const boost::json::value* cur = &data;
  for (const auto& seg : value_path_segments(path)) {
    cur = apply_segment(*cur, seg);
    if (!cur) return std::nullopt;
  }
  return *cur;
}

bool is_json_path_query(std::string_view path) {
  if (path.empty() || path.front() != '$') return false;
  return path.find("..") != std::string_view::npos ||
         path.find_first_of("()*,:?@") != std::string_view::npos;
}

std::expected<std::vector<std::string>, std::string> resolve_simple_locations(
    std::string_view path, const boost::json::value& data) {
  if (is_json_path_query(path)) {
    return std::unexpected(std::string("Error parsing JSON path: JSONPath queries need the "
                                       "transform executor's resolver"));
  }
  std::string location;
  const boost::json::value* cur = &data;
  for (const auto& seg : split_simple_path(path)) {
    cur = apply_segment(*cur, seg);
    if (!cur) return std::vector<std::string>{};
    location.push_back('/');
    append_escaped(location, seg);
  }
  return std::vector<std::string>{std::move(location)};
}

boost::json::value* pointer_lookup(boost::json::value& data, std::string_view pointer) {
  return lookup(data, pointer);
}

const boost::json::value* pointer_lookup(const boost::json::value& data,
                                         std::string_view pointer) {
  return lookup(data, pointer);
}

std::optional<PointerSplit> split_pointer(std::string_view pointer) {
  std::size_t slashes = 0;
  for (char c : pointer) slashes += c == '/';
  if (slashes < 2) return std::nullopt;
  std::size_t last = pointer.rfind('/');
  return PointerSplit{std::string(pointer.substr(0, last)), std::string(pointer.substr(last + 1))};
}

bool set_member(boost::json::value& target, std::string_view key, boost::json::value v) {
  auto* obj = target.if_object();
  if (!obj) return false;
  obj->insert_or_assign(key, std::move(v));
  return true;
}

void store_under_key(boost::json::value& root, std::string_view key, boost::json::value v) {
  if (auto* obj = root.if_object()) {
    obj->insert_or_assign(key, std::move(v));
  } else {
    root = std::move(v);
  }
}

std::string value_text(const boost::json::value& v) {
  if (const auto* s = v.if_string()) return std::string(*s);
  return json::to_text(v);
}

}  // namespace corvane::transform_formats
