/*
 * Declares the spreadsheet record through one field list, which the source file uses again for the
 * record info.
 */
#pragma once
// Settings of the `parse_xlsx` transform: a Base64 spreadsheet read into rows.

#include <optional>
#include <string>

#include "config/model/record.hpp"

namespace corvane::config {

// The optional fields carry no default value here. The documented ones, such as 250,000 rows or
// `headers` true, have to be applied by the code that uses the record when a field is empty.
#define TRANSFORM_PARSE_XLSX_FIELDS(F)                                                             \
  F(std::string, value, )                                                                          \
  F(std::string, key, )                                                                            \
  F(std::optional<std::string>, sheet, .omit_when_absent())                                        \
  F(std::optional<bool>, headers, .omit_when_absent())                                             \
  F(std::optional<Usize>, limit, .omit_when_absent())                                              \
  F(std::optional<std::string>, encoding, .omit_when_absent())
struct TransformParseXlsx {
  CORVANE_RECORD_FIELDS(TRANSFORM_PARSE_XLSX_FIELDS)
  bool operator==(const TransformParseXlsx&) const = default;
};

}  // namespace corvane::config
