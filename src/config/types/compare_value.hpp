#pragma once
// The expected value of the `compare_value` check: given inline or read from a file, compared in
// one data format with some fields left out.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/model/choice.hpp"
#include "config/model/record.hpp"

namespace corvane::config {

// The format in which both sides of a comparison are parsed.
enum class CompareDataType { Json, Xml, String };

template <>
inline const WordEnum word_enum<CompareDataType>{"CompareDataType", {"json", "xml", "string"}};

#define COMPARE_VALUE_TARGET_FIELDS(F)                                                             \
  F(std::string, target, )                                                                         \
  F(std::optional<CompareDataType>, data_type, .omit_when_absent())                                \
  F(std::optional<std::vector<std::string>>, ignore_fields, .omit_when_absent())
struct CompareValueTarget {
  CORVANE_RECORD_FIELDS(COMPARE_VALUE_TARGET_FIELDS)
  bool operator==(const CompareValueTarget&) const = default;
};

#define COMPARE_VALUE_FILE_PATH_FIELDS(F)                                                          \
  F(std::string, file_path, )                                                                      \
  F(std::optional<CompareDataType>, data_type, .omit_when_absent())                                \
  F(std::optional<std::vector<std::string>>, ignore_fields, .omit_when_absent())
struct CompareValueFilePath {
  CORVANE_RECORD_FIELDS(COMPARE_VALUE_FILE_PATH_FIELDS)
  bool operator==(const CompareValueFilePath&) const = default;
};

// The two forms are read only from a mapping: a list of values cannot say which form it means, so
// neither form takes the sequence form that other records accept from buffered content.
Status read_record_from_map(Deserializer& d, const RecordInfo& info, void* record);

template <>
struct ValueReader<CompareValueTarget> {
  static Status read(Deserializer& d, CompareValueTarget& out) {
    return read_record_from_map(d, CompareValueTarget::record_info(), &out);
  }
};

template <>
struct ValueReader<CompareValueFilePath> {
  static Status read(Deserializer& d, CompareValueFilePath& out) {
    return read_record_from_map(d, CompareValueFilePath::record_info(), &out);
  }
};

// Target (inline), then FilePath.
struct CompareValue : std::variant<CompareValueTarget, CompareValueFilePath> {
  using variant::variant;
  static constexpr std::string_view choice_name = "CompareValue";
  static const SchemaDocs schema_docs;
  bool operator==(const CompareValue&) const = default;
};

}  // namespace corvane::config
