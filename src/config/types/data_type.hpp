#pragma once
// The formats in which an HTTP request encodes its body and reads its response, and in which a
// command-output parser reads its input.

#include "config/reading/choice.hpp"

namespace corvane::config {

enum class DataType { Text, Json, Ndjson, Csv, Xml };

template <>
inline const WordEnum word_enum<DataType>{"DataType", {"text", "json", "ndjson", "csv", "xml"}};

}  // namespace corvane::config
