#pragma once
// One part of a multipart/form-data body, as the `multipart` list of an HTTP request gives it.

#include <optional>
#include <string>

#include "config/model/record.hpp"

namespace corvane::config {

// A part names one source of its content (`value`, `b64` or `file_path`); the HTTP action, not the
// reader, holds parts to exactly one.
#define MULTIPART_PART_FIELDS(F)                                                                   \
  F(std::string, name, )                                                                           \
  F(std::optional<std::string>, value, )                                                           \
  F(std::optional<std::string>, b64, )                                                             \
  F(std::optional<std::string>, file_path, )                                                       \
  F(std::optional<std::string>, filename, )                                                        \
  F(std::optional<std::string>, mime, )
struct MultipartPart {
  CORVANE_RECORD_FIELDS(MULTIPART_PART_FIELDS)
  bool operator==(const MultipartPart&) const = default;
};

}  // namespace corvane::config
