#pragma once
// Settings of the `compress` and `decompress` transforms. The twins share their first four keys;
// only the fifth differs (`level` and `json`).

#include <cstdint>
#include <optional>
#include <string>

#include "config/model/record.hpp"

namespace corvane::config {

#define TRANSFORM_COMPRESS_FIELDS(F)                                                              \
  F(std::string, value, .doc("JSON path of the value to compress; empty for the whole data"))     \
  F(std::string, key, .doc("Field that receives the compressed text"))                            \
  F(std::optional<std::string>, algorithm, .omit_when_absent().doc("gzip, zlib or deflate"))      \
  F(std::optional<std::string>, encoding, .omit_when_absent().doc("base64, base64url or hex"))    \
  F(std::optional<std::uint32_t>, level, .omit_when_absent().doc("Compression level, 0 to 9"))
struct TransformCompress {
  CORVANE_RECORD_FIELDS(TRANSFORM_COMPRESS_FIELDS)
  bool operator==(const TransformCompress&) const = default;
};

#define TRANSFORM_DECOMPRESS_FIELDS(F)                                                            \
  F(std::string, value, .doc("JSON path of the compressed text"))                                 \
  F(std::string, key, .doc("Field that receives the decompressed value"))                         \
  F(std::optional<std::string>, algorithm, .omit_when_absent().doc("gzip, zlib or deflate"))      \
  F(std::optional<std::string>, encoding, .omit_when_absent().doc("base64, base64url or hex"))    \
  F(std::optional<bool>, json, .omit_when_absent().doc("Parse the decompressed text as JSON"))
struct TransformDecompress {
  CORVANE_RECORD_FIELDS(TRANSFORM_DECOMPRESS_FIELDS)
  bool operator==(const TransformDecompress&) const = default;
};

}  // namespace corvane::config
