#pragma once
// One part of a multipart/form-data body, as the `multipart` list of an HTTP request gives it.

#include <optional>
#include <string>

#include "config/model/record.hpp"

namespace corvane::config {

// A part names one source of its content (`value`, `b64` or `file_path`); the HTTP action, not the
// reader, holds parts to exactly one.
#define MULTIPART_PART_FIELDS(F)                                                         \
  F(std::string, name, .doc("Form field name"))                                          \
  F(std::optional<std::string>, value, .doc("Text value of a text part"))                \
  F(std::optional<std::string>, b64, .doc("Binary content in Base64"))                   \
  F(std::optional<std::string>, file_path, .doc("Path of a file whose bytes are sent"))  \
  F(std::optional<std::string>, filename, .doc("File name sent in Content-Disposition")) \
  F(std::optional<std::string>, mime, .doc("MIME type; guessed from the file name when absent"))
struct MultipartPart {
  CORVANE_RECORD_FIELDS(MULTIPART_PART_FIELDS)
  bool operator==(const MultipartPart&) const = default;
};

}  // namespace corvane::config
