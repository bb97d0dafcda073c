// Helpers shared by the builtin families: sorting, keys, code points and the checks of inputs.

#include "jq/interpreter.hpp"

#include "core/unicode_text.hpp"

namespace corvane::jq {

// Items that compare equal, such as 1 and 1.0, keep their input order; the array passed in is not
// changed.
std::vector<value> sorted_copy(const array& a) {
  std::vector<value> items(a.begin(), a.end());
  std::stable_sort(items.begin(), items.end(),
                   [](const value& x, const value& y) { return jq::compare(x, y) < 0; });
  return items;
}

// A position that does not decode counts as one byte, so a loop stepping by this result gets past
// malformed input.
std::size_t code_point_length(std::string_view s, std::size_t pos) {
  auto cp = text::decode_utf8_at(s, pos);
  return cp ? cp->length : 1;
}

std::size_t code_point_count(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < s.size(); ++n) pos += code_point_length(s, pos);
  return n;
}

// Unsorted object keys come in the object's own member order. An array gives its indices whatever
// `sorted` says, so [7,8] yields [0,1]; any other kind throws.
value keys_of(const value& v, bool sorted) {
  array out;
  if (const auto* o = v.if_object()) {
    for (const auto& m : *o) out.emplace_back(m.key());
    if (sorted) {
      auto items = sorted_copy(out);
      out = array(items.begin(), items.end());
    }
    return out;
  }
  if (const auto* a = v.if_array()) {
    for (std::size_t i = 0; i < a->size(); ++i) out.emplace_back(static_cast<std::int64_t>(i));
    return out;
  }
  throw type_error(describe(v) + " has no keys");
}

std::string need_string(const value& v, std::string_view fn) {
  if (!v.is_string()) throw type_error(fmt::format("{} input must be a string", fn));
  return std::string(v.get_string());
}

}  // namespace corvane::jq
