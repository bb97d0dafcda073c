/*
 * Computes the bound in a function-local static, which C++ initialises once even when threads
 * race, so later changes to the environment have no effect.
 */
#include "core/input_bound.hpp"

#include <algorithm>

#include "core/env_settings.hpp"

namespace corvane::core {

namespace {

constexpr std::uint64_t kDefaultInputBound = 16ull * 1024 * 1024;
constexpr std::uint64_t kLeastInputBound = 1ull * 1024 * 1024;

}  // namespace

std::uint64_t node_input_bound() {
  static const std::uint64_t bound = std::max(
      env::env_u64_or("CORVANE__MAX_BODY_SIZE_BYTES", kDefaultInputBound), kLeastInputBound);
  return bound;
}

}  // namespace corvane::core
