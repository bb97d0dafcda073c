#include "transform_formats/decode_bounds.hpp"

#include <algorithm>

#include "core/env_settings.hpp"

namespace corvane::transform_formats {

namespace {

constexpr std::uint64_t kDefaultInputBound = 16ull * 1024 * 1024;
constexpr std::uint64_t kLeastInputBound = 1ull * 1024 * 1024;

// Keeps a product of a huge setting and a multiple from wrapping.
std::uint64_t times(std::uint64_t bound, std::uint64_t multiple) {
  return bound > UINT64_MAX / multiple ? UINT64_MAX : bound * multiple;
}

}  // namespace

std::uint64_t node_input_bound() {
  static const std::uint64_t bound = std::max(
      env::env_u64_or("CORVANE__MAX_BODY_SIZE_BYTES", kDefaultInputBound), kLeastInputBound);
  return bound;
}

DecodeBounds decode_bounds(std::uint64_t input_bound) {
  DecodeBounds bounds;
  bounds.input_bound = input_bound;
  bounds.part = times(input_bound, kPartMultiple);
  bounds.input = times(input_bound, kInputMultiple);
  bounds.kept = times(input_bound, kKeptMultiple);
  return bounds;
}

std::string bound_origin(std::uint64_t multiple) {
  return std::to_string(multiple) + " times the node's input bound, CORVANE__MAX_BODY_SIZE_BYTES";
}

std::string describe_bound(std::uint64_t bytes, std::uint64_t multiple) {
  return std::to_string(bytes) + " bytes (" + bound_origin(multiple) + ")";
}

}  // namespace corvane::transform_formats
