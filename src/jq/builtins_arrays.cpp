// Array builtins: mapping and folding, sorting and grouping, extremes, searching, flattening and
// the first and last elements.

#include "jq/natives.hpp"

namespace corvane::jq {

namespace {

// The values of an array or an object, in order.
std::vector<value> elements_of(const value& v) {
  // The walk only lends its elements, so they are copied to outlive it. A callback returns true to
  // get the next element and false to stop.
  std::vector<value> items;
  Interpreter::iterate_borrowed(v, [&](const value& e) {
    items.push_back(e);
    return true;
  });
  return items;
}

bool map_native(const CallSite& c) {
  array r(built_storage());
  Interpreter::iterate_borrowed(c.in, [&](const value& v) {
    // The argument may give any number of outputs per element, and all land in one flat array:
    // map(., .) over [1, 2] gives [1, 1, 2, 2], and an element without output disappears.
    c.ip.eval(c.arg(0), v, c.env, [&](value x) {
      r.push_back(std::move(x));
      return true;
    });
    return true;
  });
  return c.out(std::move(r));
}

bool add_native(const CallSite& c) {
  // Stays null when there is nothing to add, so an empty input gives null.
  value acc = nullptr;
  Interpreter::iterate_borrowed(c.in, [&](const value& v) {
    acc = Interpreter::plus(acc, v);
    return true;
  });
  return c.out(std::move(acc));
}

// Sums the outputs of the argument, run on the whole input, instead of the input's elements.
bool add_of_native(const CallSite& c) {
  value acc = nullptr;
  c.each(0, [&](value v) {
    acc = Interpreter::plus(acc, v);
    return true;
  });
  return c.out(std::move(acc));
}

// any and all stop at the first value that decides them.
template <bool Any>
bool any_all_native(const CallSite& c) {
  // Starts at the answer for no values: false for any, true for all. For all over [1, null, 2],
  // null sets the result to false and the walk ends before 2.
  bool result = !Any;
  Interpreter::iterate_borrowed(c.in, [&](const value& v) {
    if (jq::truthy(v) == Any) result = Any;
    return result != Any;
  });
  return c.out(result);
}

template <bool Any>
bool any_all_of_native(const CallSite& c) {
  bool result = !Any;
  Interpreter::iterate_borrowed(c.in, [&](const value& v) {
    c.ip.eval(c.arg(0), v, c.env, [&](value x) {
      if (jq::truthy(x) == Any) result = Any;
      return result != Any;
    });
    // The inner return ends only the outputs for this element; this one ends the walk over the
    // elements.
    return result != Any;
  });
  return c.out(result);
}

template <bool Any>
bool any_all_over_native(const CallSite& c) {
  bool result = !Any;
  // The first argument supplies the values, and the second is run with each of them as its input.
  c.each(0, [&](value v) {
    c.ip.eval(c.arg(1), v, c.env, [&](value x) {
      if (jq::truthy(x) == Any) result = Any;
      return result != Any;
    });
    return result != Any;
  });
  return c.out(result);
}

// Each level of nesting uses up one of `depth`: [1, [2, [3]]] at depth 1 gives [1, 2, [3]], and at
// depth 0 stays as it is. A fraction counts as a further level, so 1.5 opens two.
value flatten(const std::vector<value>& items, double depth) {
  array out;
  for (const auto& e : items) {
    if (e.is_array() && depth > 0) {
      const value inner = flatten(elements_of(e), depth - 1);
      for (const auto& x : inner.get_array()) out.push_back(x);
    } else {
      out.push_back(e);
    }
  }
  return out;
}

// The depth 1e9 stands for no limit. An object is flattened too, through its values.
bool flatten_native(const CallSite& c) { return c.out(flatten(elements_of(c.in), 1e9)); }

bool flatten_depth_native(const CallSite& c) {
  return c.each(0, [&](value d) {
    // A depth that is not a number gets the same message as a negative one.
    if (!d.is_number() || jq::as_double(d) < 0) throw type_error("flatten depth must not be negative");
    return c.out(flatten(elements_of(c.in), jq::as_double(d)));
  });
}

// Strings reverse by code points; anything else as [.[length - 1 - range(0; length)]].
bool reverse_native(const CallSite& c) {
  if (const auto* s = c.in.if_string()) {
    std::vector<std::string_view> pieces;
    const std::string_view text = *s;
    // Cutting at code points keeps the bytes of a multi-byte character in order; reversing single
    // bytes would break it.
    for (std::size_t pos = 0; pos < text.size();) {
      const std::size_t len = code_point_length(text, pos);
      pieces.push_back(text.substr(pos, len));
      pos += len;
    }
    std::string r;
    r.reserve(text.size());
    for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) r += *it;
    return c.out(value(r, built_storage()));
  }
  if (const auto* a = c.in.if_array()) return c.out(array(a->rbegin(), a->rend(), built_storage()));
  if (c.in.is_bool()) throw type_error(describe(c.in) + " has no length");
  // These inputs have length 0, so the jq definition indexes nothing and gives []. A non-zero
  // number or a filled object would have to be indexed by number, hence the error below.
  const bool empty = c.in.is_null() || (c.in.is_object() && c.in.get_object().empty()) ||
                     (c.in.is_number() && jq::as_double(c.in) == 0);
  if (empty) return c.out(array());
  throw type_error(fmt::format("Cannot index {} with number", jq::type_name(c.in)));
}

// Returns a reference into `v`, so `v` must outlive its use.
const array& sortable(const value& v) {
  if (!v.is_array()) throw type_error(describe(v) + " cannot be sorted, as it is not an array");
  return v.get_array();
}

bool sort_native(const CallSite& c) {
  auto items = sorted_copy(sortable(c.in));
  return c.out(array(items.begin(), items.end()));
}

bool unique_native(const CallSite& c) {
  auto items = sorted_copy(sortable(c.in));
  array r;
  for (auto& v : items) {
    // After sorting, equal values are neighbours, so comparing with the last one kept is enough:
    // [2, 1, 2] is sorted to [1, 2, 2] and gives [1, 2].
    if (r.empty() || jq::compare(r.back(), v) != 0) r.push_back(std::move(v));
  }
  return c.out(std::move(r));
}

template <bool Min>
bool extreme_native(const CallSite& c) {
  if (!c.in.is_array()) {
    throw type_error(fmt::format("{} and {} cannot be iterated over", describe(c.in), describe(c.in)));
  }
  const auto& a = c.in.get_array();
  if (a.empty()) return c.out(nullptr);
  const value* best = &a[0];
  for (const auto& v : a) {
    const int cmp = jq::compare(v, *best);
    // On a tie min keeps the earlier element and max takes the later one.
    if (Min ? cmp < 0 : cmp >= 0) best = &v;
  }
  return c.out(*best);
}

// The elements with the outputs of f over each (map([f])), for the _by builtins. `problem` is
// how jq describes an input that is not an array.
std::vector<std::pair<value, value>> keyed_elements(const CallSite& c, std::string_view problem) {
  std::vector<std::pair<value, value>> keyed;
  Interpreter::iterate_borrowed(c.in, [&](const value& v) {
    // The key is an array of all outputs of f, so sort_by(.a, .b) compares .a first and .b only
    // when those are equal.
    array k;
    c.ip.eval(c.arg(0), v, c.env, [&](value x) {
      k.push_back(std::move(x));
      return true;
    });
    keyed.emplace_back(value(std::move(k)), v);
    return true;
  });
  // Checked only after the walk because the message quotes the keys. An object thus has f run over
  // its values before it is refused.
  if (!c.in.is_array()) {
    array keys;
    for (auto& [k, v] : keyed) keys.push_back(k);
    throw type_error(fmt::format("{} and {} {}", describe(c.in), describe(value(std::move(keys))),
                                 problem));
  }
  return keyed;
}

constexpr std::string_view not_both_sortable = "cannot be sorted, as they are not both arrays";

template <bool Min>
bool extreme_by_native(const CallSite& c) {
  const auto keyed = keyed_elements(c, "cannot be iterated over");
  if (keyed.empty()) return c.out(nullptr);
  std::size_t best = 0;
  for (std::size_t i = 1; i < keyed.size(); ++i) {
    const int cmp = jq::compare(keyed[i].first, keyed[best].first);
    // Ties go as in min and max: with equal keys min_by returns the first such element and max_by
    // the last.
    if (Min ? cmp < 0 : cmp >= 0) best = i;
  }
  return c.out(keyed[best].second);
}

// The elements stably sorted by their keys.
std::vector<std::pair<value, value>> sorted_by(const CallSite& c) {
  auto keyed = keyed_elements(c, not_both_sortable);
  // Stability is part of the result: elements with equal keys keep their input order, which
  // decides what unique_by keeps and the order inside a group.
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& x, const auto& y) { return jq::compare(x.first, y.first) < 0; });
  return keyed;
}

bool sort_by_native(const CallSite& c) {
  array r;
  for (auto& [k, v] : sorted_by(c)) r.push_back(std::move(v));
  return c.out(std::move(r));
}

bool unique_by_native(const CallSite& c) {
  array r;
  const value* prev = nullptr;
  // `prev` points into this vector, so it is a named local that stays unchanged during the loop.
  const auto keyed = sorted_by(c);
  for (const auto& [k, v] : keyed) {
    // Keeps the first element of each run of equal keys.
    if (!prev || jq::compare(*prev, k) != 0) r.push_back(v);
    prev = &k;
  }
  return c.out(std::move(r));
}

bool group_by_native(const CallSite& c) {
  array r;
  const value* prev = nullptr;
  const auto keyed = sorted_by(c);
  for (const auto& [k, v] : keyed) {
    // A new group opens when the key changes. The null `prev` makes the first element open one, so
    // r.back() below has a group to use. Example: group_by(. % 2) over [1, 2, 3] sorts to 2, 1, 3
    // and gives [[2], [1, 3]].
    if (!prev || jq::compare(*prev, k) != 0) r.emplace_back(array());
    r.back().get_array().push_back(v);
    prev = &k;
  }
  return c.out(std::move(r));
}

bool transpose_native(const CallSite& c) {
  const auto rows = elements_of(c.in);
  std::size_t width = 0;
  for (const auto& row : rows) {
    // Every row is checked here, before the loops below use get_array without checking.
    if (!row.is_array()) {
      throw type_error(fmt::format("Cannot index {} with number", jq::type_name(row)));
    }
    width = std::max(width, row.get_array().size());
  }
  array r;
  for (std::size_t col = 0; col < width; ++col) {
    array column;
    for (const auto& row : rows) {
      const auto& ra = row.get_array();
      // Short rows are filled with null: [[1], [2, 3]] becomes [[1, 2], [null, 3]].
      column.push_back(col < ra.size() ? ra[col] : value(nullptr));
    }
    r.emplace_back(std::move(column));
  }
  return c.out(std::move(r));
}

// Where `x` occurs in the input: code point offsets of a substring, or the indexes where an array
// (or a single value) starts as a run of elements.
array positions(const value& in, const value& x) {
  array found;
  if (in.is_string() && x.is_string()) {
    const std::string_view s = in.get_string();
    const std::string_view t = x.get_string();
    // An empty string would be found at each position, so it is made to have none.
    if (!t.empty()) {
      // Moving on by one byte finds overlapping matches: "aa" occurs in "aaa" at 0 and 1. The byte
      // offset is then turned into code points.
      for (auto p = s.find(t); p != std::string_view::npos; p = s.find(t, p + 1)) {
        found.emplace_back(static_cast<std::int64_t>(code_point_count(s.substr(0, p))));
      }
    }
    return found;
  }
  if (const auto* a = in.if_array()) {
    // A single value is searched as a run of one. An array is itself taken as the run: [1, 2] in
    // [1, 2, 1, 2] gives 0 and 2.
    const array needle = x.is_array() ? x.get_array() : array{x};
    if (needle.empty()) return found;
    // Added rather than subtracted, so a needle longer than the array ends the loop at once
    // instead of wrapping the unsigned size.
    for (std::size_t i = 0; i + needle.size() <= a->size(); ++i) {
      bool match = true;
      for (std::size_t k = 0; k < needle.size() && match; ++k) match = jq::compare((*a)[i + k], needle[k]) == 0;
      if (match) found.emplace_back(static_cast<std::int64_t>(i));
    }
    return found;
  }
  throw type_error(fmt::format("Cannot determine the index of {} in {}", describe(x), describe(in)));
}

enum class Which { All, First, Last };

template <Which W>
bool positions_native(const CallSite& c) {
  // Answers once for each output of the argument. With no match, indices gives [] while index and
  // rindex give null; a null input gives null for all three.
  return c.each(0, [&](value x) {
    if (c.in.is_null()) return c.out(nullptr);
    array found = positions(c.in, x);
    if (W == Which::All) return c.out(std::move(found));
    if (found.empty()) return c.out(nullptr);
    return c.out(W == Which::First ? found.front() : found.back());
  });
}

// first, last and nth(n) are .[0], .[-1] and .[n]: path expressions too.
template <int At>
bool element_native(const CallSite& c) {
  return c.out(Interpreter::index_value(c.in, value(At)));
}
template <int At>
bool element_path(const PathSite& s) {
  // Must use the same `At` as element_native in the table entry, or reading and updating would
  // reach different elements.
  return index_path(s.path, s.cur, value(At), s.out);
}
bool nth_native(const CallSite& c) {
  return c.each(0, [&](value i) { return c.out(Interpreter::index_value(c.in, i)); });
}
bool nth_path(const PathSite& s) {
  return s.each(0, [&](value i) { return index_path(s.path, s.cur, i, s.out); });
}

// The index of the target in a sorted array, or (-1 - the insertion point) when absent.
bool bsearch_native(const CallSite& c) {
  return c.each(0, [&](value target) {
    const auto* a = c.in.if_array();
    if (!a) throw type_error(describe(c.in) + " cannot be searched from");
    // In a sorted input everything before `lo` is smaller than the target and everything after
    // `hi` is greater, so `lo` ends as the insertion point. For 4 in [1, 3, 5], 3 moves lo to 2, 5
    // moves hi to 1, and the result is -1 - 2 = -3. An empty array starts with hi = -1 and gives
    // -1, which is why the indexes are signed.
    std::int64_t lo = 0;
    std::int64_t hi = static_cast<std::int64_t>(a->size()) - 1;
    while (lo <= hi) {
      const std::int64_t mid = lo + (hi - lo) / 2;
      const int cmp = jq::compare((*a)[static_cast<std::size_t>(mid)], target);
      // With duplicates this is whichever one the halving meets first: 1 in [1, 1, 1] gives 1, not
      // 0.
      if (cmp == 0) return c.out(mid);
      if (cmp < 0) {
        lo = mid + 1;
      } else {
        hi = mid - 1;
      }
    }
    return c.out(-1 - lo);
  });
}

// Name and arity together must be unique across all families, or native_table throws. An entry
// with a fourth field can also be used as a path by its own function; for the others call_paths
// turns to computed_paths.
constexpr NativeEntry entries[] = {
    {"map", 1, map_native},
    {"add", 0, add_native},
    {"add", 1, add_of_native},
    {"any", 0, any_all_native<true>},
    {"all", 0, any_all_native<false>},
    {"any", 1, any_all_of_native<true>},
    {"all", 1, any_all_of_native<false>},
    {"any", 2, any_all_over_native<true>},
    {"all", 2, any_all_over_native<false>},
    {"flatten", 0, flatten_native},
    {"flatten", 1, flatten_depth_native},
    {"reverse", 0, reverse_native},
    {"sort", 0, sort_native},
    {"unique", 0, unique_native},
    {"min", 0, extreme_native<true>},
    {"max", 0, extreme_native<false>},
    {"min_by", 1, extreme_by_native<true>},
    {"max_by", 1, extreme_by_native<false>},
    {"sort_by", 1, sort_by_native},
    {"unique_by", 1, unique_by_native},
    {"group_by", 1, group_by_native},
    {"transpose", 0, transpose_native},
    {"indices", 1, positions_native<Which::All>},
    {"index", 1, positions_native<Which::First>},
    {"rindex", 1, positions_native<Which::Last>},
    {"first", 0, element_native<0>, element_path<0>},
    {"last", 0, element_native<-1>, element_path<-1>},
    {"nth", 1, nth_native, nth_path},
    {"bsearch", 1, bsearch_native},
};

}  // namespace

// The array has static storage, so pointers to its entries stay valid in the lookup table.
std::span<const NativeEntry> array_natives() { return entries; }

}  // namespace corvane::jq
