#pragma once
// The body formats an HTTP request (and command output parsing) can name.

#include "config/model/choice.hpp"

namespace corvane::config {

enum class DataType { Text, Json, Ndjson, Csv, Xml };

template <>
inline const WordEnum word_enum<DataType>{"DataType", {"text", "json", "ndjson", "csv", "xml"}};

}  // namespace corvane::config
