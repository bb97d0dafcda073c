#pragma once
// Settings of the `parse_pdf` transform: the text of a Base64 PDF.

#include <optional>
#include <string>

#include "config/model/record.hpp"

namespace corvane::config {

#define TRANSFORM_PARSE_PDF_FIELDS(F)                                                              \
  F(std::string, value, )                                                                          \
  F(std::string, key, )                                                                            \
  F(std::optional<std::string>, encoding, .omit_when_absent())
struct TransformParsePdf {
  CORVANE_RECORD_FIELDS(TRANSFORM_PARSE_PDF_FIELDS)
  bool operator==(const TransformParsePdf&) const = default;
};

}  // namespace corvane::config
