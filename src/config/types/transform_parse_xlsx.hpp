#pragma once
// Settings of the `parse_xlsx` transform: a Base64 spreadsheet read into rows.

#include <optional>
#include <string>

#include "config/model/record.hpp"

namespace corvane::config {

#define TRANSFORM_PARSE_XLSX_FIELDS(F)                                                             \
  F(std::string, value, .doc("JSON path of the Base64 workbook; empty for the whole data"))        \
  F(std::string, key, .doc("Key under which the rows are written"))                                \
  F(std::optional<std::string>, sheet, .omit_when_absent()                                         \
    .doc("Sheet to read; default: the first"))                                                     \
  F(std::optional<bool>, headers, .omit_when_absent().doc("The first row holds the column names")) \
  F(std::optional<Usize>, limit, .omit_when_absent().doc("The most rows to read"))                 \
  F(std::optional<std::string>, encoding, .omit_when_absent().doc("base64 or base64url"))
struct TransformParseXlsx {
  CORVANE_RECORD_FIELDS(TRANSFORM_PARSE_XLSX_FIELDS)
  bool operator==(const TransformParseXlsx&) const = default;
};

}  // namespace corvane::config
