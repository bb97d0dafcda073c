#pragma once
// How much this node decodes from one input. Every bound is a small multiple of the node's input
// bound, its request-body limit, so that what a request costs in decoded data follows what it may
// send, and a few hostile requests at once stay far from the machine's memory.

#include <cstdint>
#include <string>

#include "core/held_bytes.hpp"
#include "core/input_bound.hpp"
#include "core/owner.hpp"

namespace corvane::transform_formats {

// A decoded part may be four input bounds. Ordinary XML and text deflate four to ten times, so a
// document of up to about half the bound decodes whole, and a part past that is a bomb or a
// document this node's input bound was not set for.
inline constexpr std::uint64_t kPartMultiple = 4;
// Everything decoded from one input, its parts together: two parts, since a workbook's sheet comes
// with its shared strings.
inline constexpr std::uint64_t kInputMultiple = 8;
// What a workbook read keeps in memory at once (cells, strings, styles, parts read whole).
inline constexpr std::uint64_t kKeptMultiple = 4;
// What the decodes running on the node hold together (the output `decompress` builds), all
// clients counted; one client holds at most a part of it, kPartMultiple.
inline constexpr std::uint64_t kInFlightMultiple = 16;

// The node's input bound (core/input_bound.hpp).
using core::node_input_bound;

struct DecodeBounds {
  std::uint64_t input_bound = 0;
  // One inflated stream: a workbook package's member, the output of `decompress`, a PDF's text.
  std::uint64_t part = 0;
  // All members of one package inflated for one read; the memory a PDF reader may take.
  std::uint64_t input = 0;
  // The bytes a workbook read keeps in memory.
  std::uint64_t kept = 0;
};

DecodeBounds decode_bounds(std::uint64_t input_bound);

// A decode's hold on the node's decoded bytes in flight (kInFlightMultiple input bounds, each
// organization within kPartMultiple of them, its clients together; a self-hosted node's clients
// each within as much), grown as its output grows and given back when dropped. grow_to(bytes) is
// false, holding what it held, when the client's share, its organization's or the node's bound
// has no room for them.
class DecodedBytes : public core::HeldBytes {
 public:
  explicit DecodedBytes(Owner client);
};

// The refusal of `client`'s decode: "decoding refused: the data this node decodes at once would
// pass its bound of 268435456 bytes, of which one client holds at most 67108864 (16 and 4 times
// the node's input bound, CORVANE__MAX_BODY_SIZE_BYTES)", "one organization" for a client of an
// organization (or of the runs without one).
std::string decoded_in_flight_refusal(const Owner& client);
// The bound and share in force, for tests and the refusal.
std::uint64_t decoded_in_flight_bound();
std::uint64_t decoded_in_flight_share();

// Where a bound comes from, as the refusals name it: "4 times the node's input bound,
// CORVANE__MAX_BODY_SIZE_BYTES".
std::string bound_origin(std::uint64_t multiple);

// "67108864 bytes (4 times the node's input bound, CORVANE__MAX_BODY_SIZE_BYTES)".
std::string describe_bound(std::uint64_t bytes, std::uint64_t multiple);

// A document read past its time bound: "reading it took longer than 120 seconds
// (CORVANE__DOCUMENT_READER_SECONDS)".
std::string reading_time_refusal(unsigned seconds);

}  // namespace corvane::transform_formats
