#include "core/member_paths.hpp"

#include "core/json_paths.hpp"

namespace corvane::json {

bool is_jsonpath_form(std::string_view path) {
  if (path.empty() || path[0] != '$') return false;
  if (path.find("..") != std::string_view::npos) return true;
  return path.find_first_of("()*,:?@") != std::string_view::npos;
}

std::optional<std::string> simple_root_key(std::string_view path) {
  if (path.empty()) return std::nullopt;
  if (path[0] == '$') path.remove_prefix(1);
  if (path.empty()) return std::nullopt;
  if (path[0] == '.') path.remove_prefix(1);
  if (path.empty()) return std::nullopt;
  std::string name;
  if (path[0] == '[') {
    if (path.size() < 5) return std::nullopt;
    char q = path[1];
    if ((q != '\'' && q != '"') || path.back() != ']' || path[path.size() - 2] != q)
      return std::nullopt;
    name.assign(path.substr(2, path.size() - 4));
  } else {
    name.assign(path);
  }
  if (name.empty() || name.find_first_of(" \"$'*.?@[]") != std::string::npos) return std::nullopt;
  return name;
}

std::optional<std::string> root_member_path(std::string_view path) {
  // A simple root key is always a path of one segment, naming the same member.
  if (is_jsonpath_form(path)) return std::nullopt;
  auto segments = split_simple_path(path);
  if (segments.size() != 1) return std::nullopt;
  return std::move(segments.front());
}

std::optional<std::string> added_member_key(std::string_view key) {
  if (!key.starts_with('$')) return std::string(key);
  if (!key.starts_with("$.") || is_jsonpath_form(key)) return std::nullopt;
  const std::string_view rest = key.substr(2);
  if (rest.empty() || rest.find_first_of(".[") != std::string_view::npos) return std::nullopt;
  return std::string(rest);
}

}  // namespace corvane::json
