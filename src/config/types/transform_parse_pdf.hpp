#pragma once
// Settings of the `parse_pdf` transform: the text of a Base64 PDF.

#include <optional>
#include <string>

#include "config/model/record.hpp"

namespace corvane::config {

#define TRANSFORM_PARSE_PDF_FIELDS(F)                                                             \
  F(std::string, value, .doc("JSON path of the Base64 PDF; empty for the whole data"))            \
  F(std::string, key, .doc("Key under which the text is written"))                                \
  F(std::optional<std::string>, encoding, .omit_when_absent().doc("base64 or base64url"))
struct TransformParsePdf {
  CORVANE_RECORD_FIELDS(TRANSFORM_PARSE_PDF_FIELDS)
  bool operator==(const TransformParsePdf&) const = default;
};

}  // namespace corvane::config
