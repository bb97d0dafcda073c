#pragma once
// One configuration file of a batch validation request.

#include <optional>
#include <string>

#include "config/model/record.hpp"

namespace corvane::config {

#define BATCH_FILE_FIELDS(F)                                                            \
  F(std::optional<std::string>, filename, .doc("Name of the configuration file"))       \
  F(std::optional<std::string>, content, .doc("Text of the file"))                      \
  F(std::optional<std::string>, yaml, .doc("Text of the file, preferred over content")) \
  F(std::optional<bool>, b64, .doc("Whether the text is Base64-encoded"))
struct BatchFile {
  CORVANE_RECORD_FIELDS(BATCH_FILE_FIELDS)
  bool operator==(const BatchFile&) const = default;
};

}  // namespace corvane::config
