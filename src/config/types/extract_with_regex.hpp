#pragma once
// Settings of the `extract_with_regex` transform: capture groups of the first match stored under
// the given names.

#include <string>
#include <vector>

#include "config/model/record.hpp"

namespace corvane::config {

#define EXTRACT_WITH_REGEX_FIELDS(F)                                                               \
  F(std::string, value, )                                                                          \
  F(std::string, expr, )                                                                           \
  F(std::vector<std::string>, keys, )
struct ExtractWithRegex {
  CORVANE_RECORD_FIELDS(EXTRACT_WITH_REGEX_FIELDS)
  bool operator==(const ExtractWithRegex&) const = default;
};

}  // namespace corvane::config
