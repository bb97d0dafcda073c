#pragma once
// Options of the `verify_schema` check: the expected shape of a value, a tree of leaves (a type
// and optional tests), objects of named children and lists matched by position. A leaf's tests
// are a `Test`, so this header and test.hpp depend on each other; test.hpp is included at the end.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/model/choice.hpp"
#include "config/model/record.hpp"

namespace corvane::config {

struct Test;

#define FIELD_TYPE_FIELDS(F)                                                                       \
  F(std::string, data_type,                                                                        \
    .alias("type"))                                                                                \
  F(std::optional<Box<Test>>, validate, .omit_when_absent())
struct FieldType {
  CORVANE_RECORD_FIELDS(FIELD_TYPE_FIELDS)
  bool operator==(const FieldType&) const = default;
};

struct ValueType;
using ValueTypeMap = NameMap<ValueType>;

// Field (a leaf), Nested (named children), then List (children by position).
struct ValueType : std::variant<FieldType, Box<ValueTypeMap>, std::vector<ValueType>> {
  using variant::variant;
  static constexpr std::string_view choice_name = "ValueType";
  static const SchemaDocs schema_docs;
  bool operator==(const ValueType&) const = default;
};

// The alternatives of a structure are tried on the buffered value like those of any untagged
// choice, but one read keeps the outcome of every part it has worked out: a leaf's tests and the
// same map taken as named children hold the same parts, and working them out again at every
// level would double the work per level of nesting.
template <>
struct ValueReader<ValueType> {
  static Status read(Deserializer& d, ValueType& out);
};

#define VERIFY_SCHEMA_FIELDS(F)                                                                    \
  F(std::optional<bool>, disallow_unknown_keys, )                                                  \
  F(ValueType, structure, )
struct VerifySchema {
  CORVANE_RECORD_FIELDS(VERIFY_SCHEMA_FIELDS)
  bool operator==(const VerifySchema&) const = default;
};

}  // namespace corvane::config

#include "config/types/test.hpp"
