/*
 * Looks up a value in a JSON document by a path of dots and brackets. The path is first split into
 * text segments, which are then followed one at a time from the root; whether a segment is a
 * member name or an array index depends on the value it meets.
 */
#include "assertions/simple_path.hpp"

#include <string>
#include <vector>

namespace corvane::assertions {

namespace bj = boost::json;

namespace {

const bj::value* step(const bj::value* v, const std::string& segment) {
  if (v->is_object()) return v->get_object().if_contains(segment);
  if (v->is_array()) {
    std::string_view digits = segment;
    // One leading plus is accepted, so "+1" is index 1; "-1" fails on its first character.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return nullptr;
    std::uint64_t index = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return nullptr;
      // An index too large for 64 bits counts as missing instead of wrapping round to a valid
      // element.
      if (index > (UINT64_MAX - static_cast<std::uint64_t>(c - '0')) / 10) return nullptr;
      index = index * 10 + static_cast<std::uint64_t>(c - '0');
    }
    const auto& arr = v->get_array();
    return index < arr.size() ? &arr[index] : nullptr;
  }
  return nullptr;
}

}  // namespace

std::optional<bj::value> value_at_simple_path(const bj::value& data, std::string_view path) {
  // An empty path yields a copy of the whole document, and so does ".", which produces no
  // segments.
  if (path.empty()) return data;
  std::vector<std::string> segments;
  // A leading dot opens the path rather than an empty first segment.
  std::size_t i = path.front() == '.' ? 1 : 0;
  bool expect_segment = true;  // at the start and after a dot a plain segment may be empty
  while (i <= path.size()) {
    if (i == path.size()) {
      // A trailing dot adds an empty segment: "a." looks up the member with the empty name inside
      // a.
      if (expect_segment && !segments.empty()) segments.emplace_back();
      break;
    }
    const char c = path[i];
    if (c == '[') {
      ++i;
      std::string seg;
      bool quoted = false;
      // Quotes toggle and are dropped, and a bracket or dot between them is plain text:
      // "items['a.b'][0]" gives items, a.b and 0. Without a closing bracket the segment runs to
      // the end of the path.
      while (i < path.size() && (quoted || path[i] != ']')) {
        if (path[i] == '\'')
          quoted = !quoted;
        else
          seg += path[i];
        ++i;
      }
      if (i < path.size()) ++i;  // the closing bracket
      segments.push_back(std::move(seg));
      expect_segment = false;
      if (i < path.size() && path[i] == '.') {
        ++i;
        expect_segment = true;
        if (i < path.size() && path[i] == '[') expect_segment = false;
      }
      continue;
    }
    std::string seg;
    while (i < path.size() && path[i] != '.' && path[i] != '[') seg += path[i++];
    segments.push_back(std::move(seg));
    expect_segment = false;
    if (i < path.size() && path[i] == '.') {
      ++i;
      expect_segment = true;
      if (i < path.size() && path[i] == '[') expect_segment = false;
    }
  }
  const bj::value* v = &data;
  for (const auto& seg : segments) {
    v = step(v, seg);
    // A missing step gives nullopt, whereas a member that is present and null is returned as a
    // JSON null.
    if (!v) return std::nullopt;
  }
  return *v;
}

}  // namespace corvane::assertions
