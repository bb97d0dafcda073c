#pragma once
// The JSON Schema of configuration types, derived from the same declarations as the readers:
// records become objects with their properties in declaration order (descriptions, defaults,
// required keys, closed unless the record skips unknown keys), word enumerations string enums,
// untagged choices anyOf their alternatives, and every record a definition referred to by $ref.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/json/value.hpp>

#include "config/model/value_types.hpp"

namespace corvane::config {

// Collects the definitions of the records met while building a schema.
class SchemaBuilder {
 public:
  boost::json::object& definitions() { return definitions_; }
  // True the first time a record is met: its definition is then built and added.
  bool begin_definition(std::string_view name) { return started_.insert(std::string(name)).second; }

 private:
  boost::json::object definitions_;
  std::unordered_set<std::string> started_;
};

template <class T>
struct SchemaOf;  // static boost::json::value schema(SchemaBuilder&);

template <class T>
boost::json::value schema_of(SchemaBuilder& b) {
  return SchemaOf<T>::schema(b);
}

// The whole schema of a root type: its own schema with every definition it refers to.
template <class T>
boost::json::object root_schema() {
  SchemaBuilder b;
  boost::json::value own = schema_of<T>(b);
  boost::json::object out;
  out["$schema"] = "http://json-schema.org/draft-07/schema#";
  if (own.is_object()) {
    for (auto& m : own.get_object()) out[m.key()] = m.value();
  }
  out["definitions"] = std::move(b.definitions());
  return out;
}

boost::json::value type_schema(std::string_view type);
boost::json::value integer_schema(std::string_view format, bool is_unsigned);

template <>
struct SchemaOf<std::string> {
  static boost::json::value schema(SchemaBuilder&) { return type_schema("string"); }
};
template <>
struct SchemaOf<bool> {
  static boost::json::value schema(SchemaBuilder&) { return type_schema("boolean"); }
};
template <>
struct SchemaOf<double> {
  static boost::json::value schema(SchemaBuilder&) { return type_schema("number"); }
};
template <>
struct SchemaOf<Usize> {
  static boost::json::value schema(SchemaBuilder&) { return integer_schema("uint", true); }
};
template <>
struct SchemaOf<boost::json::value> {
  static boost::json::value schema(SchemaBuilder&) { return true; }
};

template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
struct SchemaOf<T> {
  static boost::json::value schema(SchemaBuilder&) {
    return integer_schema(std::is_signed_v<T> ? "int" + std::to_string(sizeof(T) * 8)
                                              : "uint" + std::to_string(sizeof(T) * 8),
                          std::is_unsigned_v<T>);
  }
};

template <class T>
struct SchemaOf<std::optional<T>> {
  static boost::json::value schema(SchemaBuilder& b) {
    return boost::json::object{{"anyOf", boost::json::array{schema_of<T>(b), type_schema("null")}}};
  }
};

template <class T>
struct SchemaOf<std::vector<T>> {
  static boost::json::value schema(SchemaBuilder& b) {
    return boost::json::object{{"type", "array"}, {"items", schema_of<T>(b)}};
  }
};

template <class T>
struct SchemaOf<std::unordered_map<std::string, T>> {
  static boost::json::value schema(SchemaBuilder& b) {
    return boost::json::object{{"type", "object"}, {"additionalProperties", schema_of<T>(b)}};
  }
};

template <class T>
struct SchemaOf<Box<T>> {
  static boost::json::value schema(SchemaBuilder& b) { return schema_of<T>(b); }
};

template <class T>
struct SchemaOf<std::shared_ptr<const T>> {
  static boost::json::value schema(SchemaBuilder& b) { return schema_of<T>(b); }
};

}  // namespace corvane::config
