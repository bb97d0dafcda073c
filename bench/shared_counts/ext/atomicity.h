// Only in a build configured with -DCORVANE_COUNT_SHARED=ON (never shipped): found before the
// standard library's own <ext/atomicity.h>, it wraps the two calls every atomic reference count
// of the library goes through (shared_ptr and weak_ptr copies and releases, locale facets) so
// that each atomic operation is also counted in `__gnu_cxx::__corvane_shared_count_ops`, which
// bench/request_costs reads. Single-threaded processes take the library's plain path, which is
// not counted (it is no atomic operation).
#ifndef CORVANE_SHARED_COUNTS_ATOMICITY_H
#define CORVANE_SHARED_COUNTS_ATOMICITY_H

#define __exchange_and_add_dispatch __corvane_uncounted_exchange_and_add_dispatch
#define __atomic_add_dispatch __corvane_uncounted_atomic_add_dispatch
#include_next <ext/atomicity.h>
#undef __exchange_and_add_dispatch
#undef __atomic_add_dispatch

namespace __gnu_cxx _GLIBCXX_VISIBILITY(default) {
_GLIBCXX_BEGIN_NAMESPACE_VERSION

inline unsigned long long __corvane_shared_count_ops = 0;

inline _Atomic_word __attribute__((__always_inline__))
__exchange_and_add_dispatch(_Atomic_word* __mem, int __val) {
  if (__is_single_threaded()) return __exchange_and_add_single(__mem, __val);
  __atomic_fetch_add(&__corvane_shared_count_ops, 1, __ATOMIC_RELAXED);
  return __exchange_and_add(__mem, __val);
}

inline void __attribute__((__always_inline__)) __atomic_add_dispatch(_Atomic_word* __mem,
                                                                     int __val) {
  if (__is_single_threaded()) {
    __atomic_add_single(__mem, __val);
    return;
  }
  __atomic_fetch_add(&__corvane_shared_count_ops, 1, __ATOMIC_RELAXED);
  __atomic_add(__mem, __val);
}

_GLIBCXX_END_NAMESPACE_VERSION
}  // namespace __gnu_cxx

#endif
