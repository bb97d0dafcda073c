#include "core/json_paths.hpp"

#include <boost/json/value.hpp>

namespace corvane::json {

namespace bj = boost::json;

std::vector<std::string> split_simple_path(std::string_view path) {
  if (!path.empty() && path[0] == '$') path.remove_prefix(1);
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < path.size()) {
    char c = path[i];
    if (c == '.') {
      ++i;
      continue;
    }
    if (c == '[') {
      ++i;
      std::string seg;
      char quote = 0;
      while (i < path.size()) {
        char d = path[i];
        if (quote != 0) {
          if (d == quote) quote = 0;
          else seg.push_back(d);
        } else if (d == '\'' || d == '"') {
          quote = d;
        } else if (d == ']') {
          break;
        } else {
          seg.push_back(d);
        }
        ++i;
      }
      if (i < path.size()) ++i;  // the closing bracket
      out.push_back(std::move(seg));
      continue;
    }
    std::size_t b = i;
    while (i < path.size() && path[i] != '.' && path[i] != '[') ++i;
    out.emplace_back(path.substr(b, i - b));
  }
  return out;
}

std::optional<std::uint64_t> simple_index(std::string_view segment) {
  if (!segment.empty() && segment[0] == '+') segment.remove_prefix(1);
  if (segment.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : segment) {
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

namespace {

// One segment applied to a value: an array element by index, an object member by name.
const bj::value* step(const bj::value& v, std::string_view segment) {
  if (v.is_array()) {
    auto idx = simple_index(segment);
    const auto& a = v.get_array();
    if (!idx || *idx >= a.size()) return nullptr;
    return &a[*idx];
  }
  if (v.is_object()) return v.get_object().if_contains(segment);
  return nullptr;
}

// Pointer tokens on arrays: "0" or digits without a leading zero, below the length.
std::optional<std::size_t> pointer_index(std::string_view token, std::size_t size) {
  if (token.empty() || token.size() > 19) return std::nullopt;
  if (token.size() > 1 && token[0] == '0') return std::nullopt;
  std::uint64_t v = 0;
  for (char c : token) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (v >= size) return std::nullopt;
  return static_cast<std::size_t>(v);
}

}  // namespace

std::optional<std::string> simple_path_location(std::string_view path, const bj::value& data) {
  std::string location;
  const bj::value* current = &data;
  for (const auto& seg : split_simple_path(path)) {
    current = step(*current, seg);
    if (current == nullptr) return std::nullopt;
    location += '/';
    location += escape_token(seg);
  }
  return location;
}

std::optional<bj::value> value_at_simple_path(const bj::value& data, std::string_view path) {
  // Segments as written: a leading "." only separates, a "." before "[" too; every other "."
  // ends a segment, so ".." and a final "." hold an empty segment (the member "").
  std::vector<std::string> segments;
  std::size_t i = (!path.empty() && path[0] == '.') ? 1 : 0;
  bool pending = false;
  while (i < path.size()) {
    pending = false;
    std::string seg;
    if (path[i] == '[') {
      ++i;
      bool quoted = false;
      while (i < path.size()) {
        char d = path[i];
        if (d == '\'') quoted = !quoted;
        else if (d == ']' && !quoted) break;
        else seg.push_back(d);
        ++i;
      }
      if (i < path.size()) ++i;
    } else {
      std::size_t b = i;
      while (i < path.size() && path[i] != '.' && path[i] != '[') ++i;
      seg.assign(path.substr(b, i - b));
    }
    segments.push_back(std::move(seg));
    if (i < path.size() && path[i] == '.') {
      ++i;
      pending = true;
      if (i < path.size() && path[i] == '[') pending = false;
    }
  }
  if (pending) segments.emplace_back();
  const bj::value* current = &data;
  for (const auto& seg : segments) {
    current = step(*current, seg);
    if (current == nullptr) return std::nullopt;
  }
  return *current;
}

std::string escape_token(std::string_view token) {
  std::string out;
  out.reserve(token.size());
  for (char c : token) {
    if (c == '~') out += "~0";
    else if (c == '/') out += "~1";
    else out.push_back(c);
  }
  return out;
}

std::string unescape_token(std::string_view token) {
  std::string first;
  for (std::size_t i = 0; i < token.size(); ++i) {
    if (token[i] == '~' && i + 1 < token.size() && token[i + 1] == '1') {
      first.push_back('/');
      ++i;
    } else {
      first.push_back(token[i]);
    }
  }
  std::string out;
  for (std::size_t i = 0; i < first.size(); ++i) {
    if (first[i] == '~' && i + 1 < first.size() && first[i + 1] == '0') {
      out.push_back('~');
      ++i;
    } else {
      out.push_back(first[i]);
    }
  }
  return out;
}

const bj::value* object_member(const bj::value& v, std::string_view key) {
  const auto* object = v.if_object();
  return object != nullptr ? object->if_contains(key) : nullptr;
}

const bj::value* find_pointer(const bj::value& data, std::string_view pointer) {
  if (pointer.empty()) return &data;
  if (pointer[0] != '/') return nullptr;
  const bj::value* current = &data;
  std::size_t i = 1;
  for (;;) {
    std::size_t slash = pointer.find('/', i);
    std::string_view raw = pointer.substr(i, slash == std::string_view::npos ? pointer.npos
                                                                              : slash - i);
    std::string token = unescape_token(raw);
    if (current->is_array()) {
      auto idx = pointer_index(token, current->get_array().size());
      if (!idx) return nullptr;
      current = &current->get_array()[*idx];
    } else if (current->is_object()) {
      current = current->get_object().if_contains(token);
      if (current == nullptr) return nullptr;
    } else {
      return nullptr;
    }
    if (slash == std::string_view::npos) return current;
    i = slash + 1;
  }
}

bj::value* find_pointer(bj::value& data, std::string_view pointer) {
  return const_cast<bj::value*>(find_pointer(static_cast<const bj::value&>(data), pointer));
}

std::optional<PointerSplit> split_pointer(std::string_view pointer) {
  std::size_t pieces = 1;
  for (char c : pointer)
    if (c == '/') ++pieces;
  if (pieces <= 2) return std::nullopt;
  std::size_t last = pointer.rfind('/');
  return PointerSplit{std::string(pointer.substr(0, last)), std::string(pointer.substr(last + 1))};
}

std::optional<PointerSplit> split_pointer_last(std::string_view pointer) {
  std::size_t last = pointer.rfind('/');
  if (last == std::string_view::npos) return std::nullopt;
  return PointerSplit{std::string(pointer.substr(0, last)), std::string(pointer.substr(last + 1))};
}

}  // namespace corvane::json
