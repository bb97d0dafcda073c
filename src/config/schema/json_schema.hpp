#pragma once
// The JSON Schema (draft 2020-12) of configuration types, derived from the same declarations as the
// readers. Built-in kinds are written in place (texts, switches, integers with their format and
// bounds, numbers, lists, maps, `true` for any value); every named type (record, word enumeration,
// choice) is one entry of `$defs`, built the first time it is referred to and reached through
// {"$ref": "#/$defs/Name"}. An optional value admits null by the null rule (`nullable`). The
// document's keys are put in their fixed order once, when a root document is finished.

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/json/value.hpp>

#include "config/model/value_types.hpp"
#include "core/function_ref.hpp"

namespace corvane::config {

// The schema texts of a named type that is not a record: the module that qualifies its schema id
// (empty for the main model), its description, and one description per word, alternative or tagged
// alternative in declaration order (empty for none; the list may be shorter than the entries).
struct SchemaDocs {
  std::string_view module;
  std::string_view description;
  std::vector<std::string_view> entries;

  std::string_view entry(std::size_t i) const { return i < entries.size() ? entries[i] : std::string_view{}; }
};

// Which keys a record's schema lists: the published ones (each field under its first spelling, so
// that an editor steers new files to it, and not the fields kept out of the schema), or every key
// the readers take (second spellings and those fields too), for checking a text that the readers
// will read.
enum class SchemaKeys : std::uint8_t { Published, Readers };

// Holds the definitions of one document while it is built.
class SchemaBuilder {
 public:
  explicit SchemaBuilder(SchemaKeys keys = SchemaKeys::Published) : keys_(keys) {}

  SchemaKeys keys() const { return keys_; }

  // The reference to the named type `name` of `module`. The first time the type is met its
  // definition name is chosen (the name, or the name with the first free number from 2 when another
  // type took it), its `$defs` entry is reserved as `false` and `build` fills it; a reference asked
  // for while the type is being built finds the reserved entry.
  boost::json::value reference(std::string_view module, std::string_view name,
                               FunctionRef<boost::json::value()> build);

  boost::json::object& definitions() { return definitions_; }

 private:
  SchemaKeys keys_;
  boost::json::object definitions_;
  std::unordered_map<std::string, std::string> names_;  // schema id -> definition name
  std::unordered_set<std::string> pending_;              // schema ids being built
};

// "corvane_types::Name" or "corvane_types::module::Name".
std::string schema_id(std::string_view module, std::string_view name);

// The schema of an optional value: `true` stays, `false` becomes {"type": "null"}, an `anyOf` that
// already admits null stays, a schema holding `if`, `allOf`, `anyOf`, `oneOf` or `$ref` is wrapped
// in {"anyOf": [schema, {"type": "null"}]}, any other gains "null" in its `type`, `const` and `enum`.
boost::json::value nullable(boost::json::value schema);

// Sets a keyword on a schema, turning `true` into an object first.
void set_keyword(boost::json::value& schema, std::string_view key, boost::json::value v);
inline void set_description(boost::json::value& schema, std::string_view text) {
  if (!text.empty()) set_keyword(schema, "description", boost::json::value(text));
}

boost::json::value type_schema(std::string_view type);
boost::json::value integer_schema(std::string_view format, std::optional<std::int64_t> minimum,
                                  std::optional<std::uint64_t> maximum);

// Puts the keywords of every schema object of the document in their fixed order: `$id`, `$schema`,
// `title`, `description`, `type`, `format`, `properties`, then the others as added, `$defs` and
// `definitions` last. Entries of `properties` and `$defs` keep their order.
void order_schema_keys(boost::json::value& schema);

// The root document of a type: its own schema with `title` (when it has none and a title is given),
// `$schema` (draft 2020-12) and `$defs`, keys in their fixed order.
boost::json::value root_document(boost::json::value own, std::string_view title, SchemaBuilder& b);

template <class T>
struct SchemaOf;  // static boost::json::value schema(SchemaBuilder&);

template <class T>
boost::json::value schema_of(SchemaBuilder& b) {
  return SchemaOf<T>::schema(b);
}

// A named type's own schema (its `$defs` body) and the parts of its identity:
//   static std::string_view name(); static std::string_view module();
//   static boost::json::value body(SchemaBuilder&);
template <class T>
struct SchemaBody;

template <class T>
concept NamedSchema = requires(SchemaBuilder& b) {
  { SchemaBody<T>::name() } -> std::convertible_to<std::string_view>;
  { SchemaBody<T>::body(b) } -> std::same_as<boost::json::value>;
};

// The reference to a named type, building its definition on first use.
template <NamedSchema T>
boost::json::value named_reference(SchemaBuilder& b) {
  return b.reference(SchemaBody<T>::module(), SchemaBody<T>::name(), [&b] { return SchemaBody<T>::body(b); });
}

// The root document of any type: a named type's own body titled with its name, or a built-in kind;
// its records list the keys `keys` says.
template <class T>
boost::json::value root_schema(SchemaKeys keys = SchemaKeys::Published) {
  SchemaBuilder b(keys);
  if constexpr (NamedSchema<T>) {
    boost::json::value own = SchemaBody<T>::body(b);
    return root_document(std::move(own), SchemaBody<T>::name(), b);
  } else {
    boost::json::value own = schema_of<T>(b);
    return root_document(std::move(own), {}, b);
  }
}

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
  static boost::json::value schema(SchemaBuilder&) {
    return boost::json::object{{"type", "number"}, {"format", "double"}};
  }
};
template <>
struct SchemaOf<Usize> {
  static boost::json::value schema(SchemaBuilder&) { return integer_schema("uint", 0, std::nullopt); }
};
template <>
struct SchemaOf<boost::json::value> {
  static boost::json::value schema(SchemaBuilder&) { return true; }
};

// Integers carry their width as `format`; unsigned ones have `minimum` 0, and the 8- and 16-bit
// ones their `maximum`.
template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
struct SchemaOf<T> {
  static boost::json::value schema(SchemaBuilder&) {
    constexpr auto bits = sizeof(T) * 8;
    const std::string format = (std::is_signed_v<T> ? "int" : "uint") + std::to_string(bits);
    if constexpr (std::is_signed_v<T>) {
      return integer_schema(format, std::nullopt, std::nullopt);
    } else if constexpr (bits <= 16) {
      return integer_schema(format, 0, static_cast<std::uint64_t>(std::numeric_limits<T>::max()));
    } else {
      return integer_schema(format, 0, std::nullopt);
    }
  }
};

template <class T>
struct SchemaOf<std::optional<T>> {
  static boost::json::value schema(SchemaBuilder& b) { return nullable(schema_of<T>(b)); }
};

template <class T>
struct SchemaOf<HeapOptional<T>> {
  static boost::json::value schema(SchemaBuilder& b) { return nullable(schema_of<T>(b)); }
};

template <class T>
struct SchemaOf<std::vector<T>> {
  static boost::json::value schema(SchemaBuilder& b) {
    boost::json::object o{{"type", "array"}};
    o["items"] = schema_of<T>(b);
    return o;
  }
};

template <class T>
boost::json::value map_schema(SchemaBuilder& b) {
  boost::json::object o{{"type", "object"}};
  o["additionalProperties"] = schema_of<T>(b);
  return o;
}

template <class T>
struct SchemaOf<std::unordered_map<std::string, T>> {
  static boost::json::value schema(SchemaBuilder& b) { return map_schema<T>(b); }
};

template <class T>
struct SchemaOf<std::map<std::string, T>> {
  static boost::json::value schema(SchemaBuilder& b) { return map_schema<T>(b); }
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
