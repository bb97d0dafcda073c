/*
 * Recognizes single markers, types resolved texts and walks JSON paths; nothing here resolves a
 * reference or keeps state between calls. The text readers return views into the caller's string,
 * which must outlive them, while the JSON readers return values of their own.
 */
#include "templates/reference_text.hpp"

#include <charconv>
#include <cstdint>

#include <boost/json/value.hpp>

#include "core/json_read.hpp"
#include "core/json_write.hpp"
#include "core/unicode_text.hpp"
#include "templates/markers.hpp"

namespace corvane::templates {

bool is_single_reference(std::string_view text) {
  const std::string_view t = text::trim_unicode_whitespace(text);
  if (t.size() <= 1) return false;
  // Where the marker reader closes a marker decides: a bar escaped or inside brackets ends
  // nothing, whatever follows it. A text with no bar but its opener's and its last needs no
  // reader.
  if (t.find('|', 2) < t.size() - 1) {
    // In "a|x|y|" the first bar after the opener stands at 3, before the last at 5, so the marker
    // reader decides. When it finds no marker closing at the start, the opener test below still
    // has its say.
    if (auto end = marker_closing_at_start(t)) return *end == t.size();
  }
  for (std::string_view opener : {"a|", "e|", "i|"}) {
    if (!t.starts_with(opener) || !t.ends_with('|')) continue;
    const bool clean = t.find("| ") == std::string_view::npos &&
                       t.find(" a|") == std::string_view::npos &&
                       t.find(" e|") == std::string_view::npos &&
                       t.find(" i|") == std::string_view::npos;
    if (clean) return true;
  }
  return false;
}

std::string_view action_input_text(std::string_view input) {
  return text::trim_unicode_whitespace(input);
}

std::optional<std::string_view> input_marker_reference(std::string_view input) {
  std::string_view t = action_input_text(input);
  if (!t.starts_with("a|")) return std::nullopt;
  t.remove_prefix(2);
  if (t.ends_with('|')) t.remove_suffix(1);
  // A nested marker such as "a|x::a|y||" is refused here, because its reference is not known until
  // the inner one is resolved.
  if (t.empty() || t.find("a|") != std::string_view::npos) return std::nullopt;
  return t;
}

std::optional<boost::json::value> normalize_json_text(std::string_view text) {
  auto value = json::read_json(text);
  if (!value) return std::nullopt;
  // Null and booleans skip the comparison with the writer's text below, and a JSON string is left
  // to the caller as text.
  switch (value->kind()) {
    case boost::json::kind::null:
    case boost::json::kind::bool_: return std::move(*value);
    case boost::json::kind::string: return std::nullopt;
    default: break;
  }
  // Text the writer would spell differently stays text: "[1, 2]" is written back as "[1,2]", so it
  // gives nothing and its spelling is kept.
  if (json::to_text(*value) != text::trim_unicode_whitespace(text)) return std::nullopt;
  return std::move(*value);
}

namespace {


const boost::json::value* element(const boost::json::value* v, std::string_view index) {
  const auto* arr = v->if_array();
  // A segment that is no plain number and an index at or past the end both find nothing; index 2
  // of a two-item array is already outside.
  auto n = text::parse_plain_u64(index);
  if (!arr || !n || *n >= arr->size()) return nullptr;
  return &(*arr)[*n];
}

const boost::json::value* member(const boost::json::value* v, std::string_view name) {
  const auto* obj = v->if_object();
  if (!obj) return nullptr;
  auto it = obj->find(name);
  return it == obj->end() ? nullptr : &it->value();
}

}  // namespace

std::optional<boost::json::value> lookup_json_path(const boost::json::value& value,
                                                   std::string_view path) {
  // Walks by pointer and copies only the value reached, so `value` must stay unchanged during the
  // call. A null pointer means a segment found nothing and ends the loop.
  const boost::json::value* at = &value;
  std::size_t pos = 0;
  while (pos < path.size() && at) {
    if (path[pos] == '[') {
      // A bracketed segment ends at the first "]" outside single quotes; the quotes are dropped.
      std::string segment;
      bool quoted = false;
      std::size_t k = pos + 1;
      for (; k < path.size(); ++k) {
        const char c = path[k];
        if (c == '\'') {
          quoted = !quoted;
        } else if (c == ']' && !quoted) {
          break;
        } else {
          segment += c;
        }
      }
      // An unclosed bracket leaves k at the path's size, so pos ends one past it; the bounds tests
      // here and below then stop the walk.
      pos = k + 1;
      // A bracketed number is an index even on an object, so "[0]" finds nothing in {"0": 1},
      // whereas the bare segment "0" reads that member.
      if (at->is_array() || text::parse_plain_u64(segment)) {
        at = element(at, segment);
      } else {
        at = member(at, segment);
      }
    } else {
      std::size_t end = path.find_first_of(".[", pos);
      if (end == std::string_view::npos) end = path.size();
      const std::string_view segment = path.substr(pos, end - pos);
      pos = end;
      at = at->is_array() ? element(at, segment) : member(at, segment);
    }
    // Only one dot is skipped between segments: "a.b" goes on at "b", and "a." reads the same
    // value as "a".
    if (pos < path.size() && path[pos] == '.') ++pos;
  }
  if (!at) return std::nullopt;
  return *at;
}

}  // namespace corvane::templates
