#pragma once
// The node's input bound: what one input may bring. The request-body limit
// CORVANE__MAX_BODY_SIZE_BYTES (16 MiB when unset, as the listener reads it), taken as at least
// 1 MiB, so that a node that takes no request bodies still reads what its other triggers bring.
// What transforms decode is a small multiple of it (transform_formats/decode_bounds.hpp), and an
// HTTP action's answer body is bounded by it.

#include <cstdint>

namespace corvane::core {

// Read once, at the first call.
std::uint64_t node_input_bound();

}  // namespace corvane::core
