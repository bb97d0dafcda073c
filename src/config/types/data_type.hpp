#pragma once
// The body formats an HTTP request (and command output parsing) can name.

#include "config/model/choice.hpp"

namespace corvane::config {

enum class DataType { Text, Json, Ndjson, Csv, Xml };

extern const SchemaDocs data_type_schema;
template <>
inline const WordEnum word_enum<DataType>{"DataType", {"text", "json", "ndjson", "csv", "xml"},
    &data_type_schema};

}  // namespace corvane::config
