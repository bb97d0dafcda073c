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

#define COMMAND_REGEX_FIELDS(F)                                                                    \
  F(std::vector<std::string>, keys, .doc("Names given in order to the capture groups"))            \
  F(std::optional<std::string>, regex, .doc("Regular expression applied to each line"))            \
  F(std::optional<std::string>, split_by, .doc("Output-parser setting"))                           \
  F(std::optional<bool>, split_whitespace, .doc("Output-parser setting"))
struct CommandRegex {
  CORVANE_RECORD_FIELDS(COMMAND_REGEX_FIELDS)
  bool operator==(const CommandRegex&) const = default;
};

#define COMMAND_PARSE_FIELDS(F)                                                                    \
  F(std::optional<DataType>, data_type, .doc("Format in which the output is parsed"))              \
  F(std::optional<bool>, disable_auto_extract,                                                     \
    .doc("Do not search output that is no JSON document for embedded JSON values"))                \
  F(std::optional<std::string>, delimiter, .doc("Output-parser setting"))                          \
  F(std::optional<std::string>, split_start, .doc("Output-parser setting"))                        \
  F(std::optional<std::string>, split_end, .doc("Output-parser setting"))                          \
  F(std::optional<std::int64_t>, line_start, .doc("Index of the first output line used"))          \
  F(std::optional<std::int64_t>, line_end, .doc("Index of the line at which reading stops"))       \
  F(std::optional<std::vector<std::string>>, keys,                                                 \
    .doc("Names given in order to the parts of a split line"))                                     \
  F(std::optional<std::string>, split_by, .doc("Text at which a line is split into parts"))        \
  F(std::optional<bool>, split_whitespace, .doc("Split lines at white space"))                     \
  F(std::optional<std::vector<CommandRegex>>, matches,                                             \
    .doc("Regular-expression rules applied to each output line"))                                  \
  F(std::optional<bool>, ignore_output, .doc("Output-parser setting"))
struct CommandParse {
  CORVANE_RECORD_FIELDS(COMMAND_PARSE_FIELDS)
  bool operator==(const CommandParse&) const = default;
};

}  // namespace corvane::config
