#pragma once
// The byte-level work of the compress and decompress kinds, run on the CPU pool.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "transform_formats/decode_bounds.hpp"

namespace corvane::transform_formats {

// "gzip", "zlib" or "deflate" from a configured name (trimmed, ASCII lower-cased; "gz" and "raw"
// are aliases); otherwise "unsupported algorithm '<name>' — use gzip, zlib or deflate".
std::expected<std::string, std::string> parse_compression_algorithm(
    const std::optional<std::string>& name);

// One gzip member with a fixed header (no name, time 0, OS unknown), a zlib stream or raw deflate.
std::expected<std::string, std::string> compress_bytes(std::string_view input,
                                                       std::string_view algorithm,
                                                       std::uint32_t level);

// Inflates at most `cap` bytes of output; the caller compares the size with its bound. gzip reads
// the first member only. Faults: "not valid <algorithm> data: <description>". With `held`, the
// output's memory is held of the node's decoded bytes in flight as it grows; past what it may
// hold: decoded_in_flight_refusal(its client).
std::expected<std::string, std::string> decompress_bytes(std::string_view input,
                                                         std::string_view algorithm,
                                                         std::size_t cap,
                                                         DecodedBytes* held = nullptr);

}  // namespace corvane::transform_formats
