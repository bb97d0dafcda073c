/*
 * Declares the records that say how command output is split into data. CommandParse nests a list
 * of CommandRegex rules in `matches`, so CommandRegex is defined first.
 */
#pragma once
// How a command step reads its output: the `parse` and `parse_stderr` keys of `command`, with
// their regular-expression rules.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/model/record.hpp"
#include "config/types/data_type.hpp"

namespace corvane::config {

// `keys` is a plain vector here, so the struct cannot tell a missing list from an empty one; the
// `keys` of CommandParse is optional and can. The three other fields are independent optionals,
// and the record sets no ranking between them.
#define COMMAND_REGEX_FIELDS(F)                                                                    \
  F(std::vector<std::string>, keys, )                                                              \
  F(std::optional<std::string>, regex, )                                                           \
  F(std::optional<std::string>, split_by, )                                                        \
  F(std::optional<bool>, split_whitespace, )
struct CommandRegex {
  CORVANE_RECORD_FIELDS(COMMAND_REGEX_FIELDS)
  bool operator==(const CommandRegex&) const = default;
};

// line_start and line_end are signed, so negative values can be stored, and the record sets no
// order between the two. The optional flags have three states, so code reading them must decide
// what an absent one means.
#define COMMAND_PARSE_FIELDS(F)                                                                    \
  F(std::optional<DataType>, data_type, )                                                          \
  F(std::optional<bool>, disable_auto_extract, )                                                   \
  F(std::optional<std::string>, delimiter, )                                                       \
  F(std::optional<std::string>, split_start, )                                                     \
  F(std::optional<std::string>, split_end, )                                                       \
  F(std::optional<std::int64_t>, line_start, )                                                     \
  F(std::optional<std::int64_t>, line_end, )                                                       \
  F(std::optional<std::vector<std::string>>, keys, )                                               \
  F(std::optional<std::string>, split_by, )                                                        \
  F(std::optional<bool>, split_whitespace, )                                                       \
  F(std::optional<std::vector<CommandRegex>>, matches, )                                           \
  F(std::optional<bool>, ignore_output, )
// Equality compares field by field, so an absent `ignore_output` differs from one set to false,
// even if both lead to the same run.
struct CommandParse {
  CORVANE_RECORD_FIELDS(COMMAND_PARSE_FIELDS)
  bool operator==(const CommandParse&) const = default;
};

}  // namespace corvane::config
