#pragma once
// The payload formats an HTTP body or a command's output is read in.

#include "config/reading/choice.hpp"

namespace corvane::config {

enum class DataType { Text, Json, Ndjson, Csv, Xml };

template <>
inline const WordEnum word_enum<DataType>{"DataType", {"text", "json", "ndjson", "csv", "xml"}};

}  // namespace corvane::config
