/*
 * Declares the BatchFile record from one shared field list.
 */
#pragma once
// One configuration file of a batch validation request.

#include <optional>
#include <string>

#include "config/model/record.hpp"

namespace corvane::config {

// Each field is optional, so code using the record has to handle `content` and `yaml` both present
// or both absent. `b64` has three states: absent, false and true.
#define BATCH_FILE_FIELDS(F)                                                                       \
  F(std::optional<std::string>, filename, )                                                        \
  F(std::optional<std::string>, content, )                                                         \
  F(std::optional<std::string>, yaml, )                                                            \
  F(std::optional<bool>, b64, )
struct BatchFile {
  CORVANE_RECORD_FIELDS(BATCH_FILE_FIELDS)
  bool operator==(const BatchFile&) const = default;
};

}  // namespace corvane::config
