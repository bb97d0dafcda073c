#pragma once
// Settings of the `generate_bytes` transform: random bytes stored as Base64 text.

#include <cstdint>
#include <string>

#include "config/model/record.hpp"

namespace corvane::config {

#define GENERATE_BYTES_FIELDS(F)                                                                   \
  F(std::string, key, )                                                                            \
  F(std::uint16_t, length, )
struct GenerateBytes {
  CORVANE_RECORD_FIELDS(GENERATE_BYTES_FIELDS)
  bool operator==(const GenerateBytes&) const = default;
};

}  // namespace corvane::config
