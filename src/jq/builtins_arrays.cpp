// Array builtins written in C++: binary search.

#include "jq/natives.hpp"

namespace corvane::jq {

namespace {

// The index of the target in a sorted array, or (-1 - the insertion point) when absent.
bool bsearch_native(const CallSite& c) {
  return c.each(0, [&](value target) {
    const auto* a = c.in.if_array();
    if (!a) throw type_error(describe(c.in) + " cannot be searched from");
    std::int64_t lo = 0;
    std::int64_t hi = static_cast<std::int64_t>(a->size()) - 1;
    while (lo <= hi) {
      const std::int64_t mid = lo + (hi - lo) / 2;
      const int cmp = jq::compare((*a)[static_cast<std::size_t>(mid)], target);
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

constexpr NativeEntry entries[] = {
    {"bsearch", 1, bsearch_native},
};

}  // namespace

std::span<const NativeEntry> array_natives() { return entries; }

}  // namespace corvane::jq
