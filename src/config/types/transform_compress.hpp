/*
 * Builds two parallel structs from two key lists, each expanded here for the members and again in
 * the .cpp for the documentation. The lists are separate, so a change to a shared key has to be
 * made in both.
 */
#pragma once
// Settings of the `compress` and `decompress` transforms. The twins share their first four keys;
// only the fifth differs (`level` and `json`).

#include <cstdint>
#include <optional>
#include <string>

#include "config/model/record.hpp"
#include "config/reading/integer_forms.hpp"

namespace corvane::config {

// value and key are plain strings with no options; the trailing comma passes an empty third
// argument and has to stay, since F is called with three. level goes through read_in_64_bits, as
// return_row does in Transform.
#define TRANSFORM_COMPRESS_FIELDS(F)                                                               \
  F(std::string, value, )                                                                          \
  F(std::string, key, )                                                                            \
  F(std::optional<std::string>, algorithm, .omit_when_absent())                                    \
  F(std::optional<std::string>, encoding, .omit_when_absent())                                     \
  F(std::optional<std::uint32_t>, level,                                                           \
    .omit_when_absent().reader(read_in_64_bits<std::uint32_t>))
// Equality compares what was given, not what it means: algorithm unset and algorithm "gzip" are
// unequal, although gzip is the documented default.
struct TransformCompress {
  CORVANE_RECORD_FIELDS(TRANSFORM_COMPRESS_FIELDS)
  bool operator==(const TransformCompress&) const = default;
};

#define TRANSFORM_DECOMPRESS_FIELDS(F)                                                             \
  F(std::string, value, )                                                                          \
  F(std::string, key, )                                                                            \
  F(std::optional<std::string>, algorithm, .omit_when_absent())                                    \
  F(std::optional<std::string>, encoding, .omit_when_absent())                                     \
  F(std::optional<bool>, json, .omit_when_absent())
// json unset and json false are likewise different values when two records are compared.
struct TransformDecompress {
  CORVANE_RECORD_FIELDS(TRANSFORM_DECOMPRESS_FIELDS)
  bool operator==(const TransformDecompress&) const = default;
};

}  // namespace corvane::config
