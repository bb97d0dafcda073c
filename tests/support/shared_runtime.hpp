#pragma once
// One runtime of two workers shared by the tests of a binary.

#include "core/runtime.hpp"

namespace corvane::testing {

inline core::Runtime& shared_runtime() {
  static auto rt = [] {
    core::RuntimeOptions options;
    options.worker_threads = 2;
    return std::move(*core::Runtime::create(options));
  }();
  return *rt;
}

}  // namespace corvane::testing
