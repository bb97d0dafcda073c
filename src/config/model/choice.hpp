#pragma once
// Choices: enumerations of words, untagged choices (alternatives tried in order on the buffered
// value) and tagged choices (a one-key mapping naming the alternative, or a YAML tag).
//
// A word enumeration is an enum class whose values count from 0 in the order of its words:
//
//   enum class NetworkMode { Enforce, Monitor };
//   template <> inline const WordEnum word_enum<NetworkMode>{"NetworkMode", {"enforce", "monitor"}};
//
// An untagged choice derives from std::variant and names itself:
//
//   struct TransformConfig : std::variant<std::string, CustomTransform> {
//     using variant::variant;
//     static constexpr std::string_view choice_name = "TransformConfig";
//   };

#include <functional>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "config/reading/readers.hpp"
#include "config/resolution/marked_slots.hpp"
#include "config/schema/json_schema.hpp"
#include "config/writing/value_writers.hpp"

namespace corvane::config {

struct WordEnum {
  std::string_view name;
  std::vector<std::string_view> words;
  // The schema texts: module, description and one description per word (defined beside the
  // enumeration's other code); none when absent.
  const SchemaDocs* docs = nullptr;
};

// The schema of a word enumeration: a flat string `enum` when no word is documented, otherwise a
// `oneOf` of the undocumented words grouped into one `enum` (first) and one `const` per documented
// word with its description.
boost::json::value word_enum_schema(const WordEnum& info);

template <class E>
inline const WordEnum word_enum{};

template <class E>
concept WordEnumeration = std::is_enum_v<E> && requires { word_enum<E>.words; };

// Reads one word of `info`, giving its position.
Status read_word(Deserializer& d, const WordEnum& info, std::size_t& index);

template <WordEnumeration E>
struct ValueReader<E> {
  static Status read(Deserializer& d, E& out) {
    std::size_t index = 0;
    auto st = read_word(d, word_enum<E>, index);
    if (st) out = static_cast<E>(index);
    return st;
  }
};

template <WordEnumeration E>
std::string_view word_of(E value) {
  return word_enum<E>.words[static_cast<std::size_t>(value)];
}

template <WordEnumeration E>
struct SchemaBody<E> {
  static std::string_view name() { return word_enum<E>.name; }
  static std::string_view module() { return word_enum<E>.docs ? word_enum<E>.docs->module : std::string_view{}; }
  static boost::json::value body(SchemaBuilder&) { return word_enum_schema(word_enum<E>); }
};

template <WordEnumeration E>
struct SchemaOf<E> {
  static boost::json::value schema(SchemaBuilder& b) { return named_reference<E>(b); }
};

template <WordEnumeration E>
struct ValueWriter<E> {
  static WriteStatus write(Serializer& s, E v) { return s.string(word_of(v)); }
};

// Tries `alternatives` in order on the buffered value; the first that reads wins. When none does:
// "data did not match any variant of untagged enum {name}".
using Alternative = FunctionRef<Status(Deserializer&)>;
Status read_untagged(Deserializer& d, std::string_view name, std::span<const Alternative> alternatives);

template <class T>
concept NamedVariant = requires {
  { T::choice_name } -> std::convertible_to<std::string_view>;
  typename std::variant_size<typename T::variant>::type;
};

// A tagged choice also names the key (or YAML tag) of each alternative, in the variant's order:
//
//   struct StateAction : std::variant<StateGet, StateSet, StateSet, StateGet, StateSeen> {
//     using variant::variant;
//     static constexpr std::string_view choice_name = "StateAction";
//     static constexpr std::array<std::string_view, 5> tags{"get", "set", "advance", "delete", "seen"};
//   };
template <class T>
concept TaggedChoice = NamedVariant<T> && requires { T::tags.size(); };

template <class T>
concept UntaggedChoice = NamedVariant<T> && !TaggedChoice<T>;

template <UntaggedChoice T>
struct ValueReader<T> {
  static Status read(Deserializer& d, T& out) {
    return read_alternatives(d, out, std::make_index_sequence<std::variant_size_v<typename T::variant>>{});
  }

 private:
  template <std::size_t... I>
  static Status read_alternatives(Deserializer& d, T& out, std::index_sequence<I...>) {
    auto attempt = [&out]<std::size_t N>(std::integral_constant<std::size_t, N>) {
      return [&out](Deserializer& inner) -> Status {
        std::variant_alternative_t<N, typename T::variant> value{};
        auto st = read_value(inner, value);
        if (st) out.template emplace<N>(std::move(value));
        return st;
      };
    };
    auto readers = std::make_tuple(attempt(std::integral_constant<std::size_t, I>{})...);
    const Alternative alternatives[] = {Alternative(std::get<I>(readers))...};
    return read_untagged(d, T::choice_name, alternatives);
  }
};

// An untagged choice is written in the form of the alternative it holds.
template <UntaggedChoice T>
struct ValueWriter<T> {
  static WriteStatus write(Serializer& s, const T& v) {
    return std::visit([&s](const auto& alt) { return write_value(s, alt); },
                      static_cast<const typename T::variant&>(v));
  }
};

// The schema texts of a choice: `static const SchemaDocs schema_docs;` in its declaration, defined
// beside its other code; a choice without one has no texts and belongs to the main model.
template <class T>
const SchemaDocs& choice_docs() {
  static const SchemaDocs none{};
  if constexpr (requires { T::schema_docs; }) {
    return T::schema_docs;
  } else {
    return none;
  }
}

template <NamedVariant T>
struct SchemaBody<T> {
  static std::string_view name() { return T::choice_name; }
  static std::string_view module() { return choice_docs<T>().module; }
  static boost::json::value body(SchemaBuilder& b) {
    const SchemaDocs& docs = choice_docs<T>();
    boost::json::object o;
    o[TaggedChoice<T> ? "oneOf" : "anyOf"] = alternatives(b, docs, std::make_index_sequence<std::variant_size_v<typename T::variant>>{});
    if (!docs.description.empty()) o["description"] = docs.description;
    return o;
  }

 private:
  // An untagged choice lists the schema of each shape in the order the readers try them; a tagged
  // one a closed one-key object per alternative. Each carries its own description.
  template <std::size_t N>
  static boost::json::value alternative(SchemaBuilder& b, const SchemaDocs& docs) {
    boost::json::value schema = schema_of<std::variant_alternative_t<N, typename T::variant>>(b);
    if constexpr (TaggedChoice<T>) {
      boost::json::object properties;
      properties[T::tags[N]] = std::move(schema);
      schema = boost::json::object{{"type", "object"},
                                   {"properties", std::move(properties)},
                                   {"required", boost::json::array{T::tags[N]}},
                                   {"additionalProperties", false}};
    }
    set_description(schema, docs.entry(N));
    return schema;
  }
  template <std::size_t... I>
  static boost::json::array alternatives(SchemaBuilder& b, const SchemaDocs& docs, std::index_sequence<I...>) {
    boost::json::array out;
    (out.push_back(alternative<I>(b, docs)), ...);
    return out;
  }
};

template <NamedVariant T>
struct SchemaOf<T> {
  static boost::json::value schema(SchemaBuilder& b) { return named_reference<T>(b); }
};

template <UntaggedChoice T>
struct MarkWalker<T> {
  static void collect(T& v, std::vector<MarkedSlot>& out) {
    std::visit([&out](auto& alt) { collect_marked(alt, out); }, static_cast<typename T::variant&>(v));
  }
};

// One alternative of a tagged choice: its name and how its content is read.
struct TaggedAlternative {
  std::string_view name;
  enum class Shape { Unit, Newtype, Struct } shape = Shape::Newtype;
  // Newtype: reads the content; Struct: reads the content with the given visitor.
  std::function<Status(VariantAccess&)> read;
};

// Reads a tagged choice named `name` whose alternatives are `alternatives`; `chosen` is set to the
// index of the one read.
Status read_tagged(Deserializer& d, std::string_view name, std::span<const TaggedAlternative> alternatives,
                   std::size_t& chosen);

// Every alternative of a tagged choice carries settings: `{tag: settings}`, or in YAML the settings
// tagged `!tag`. A bare tag is refused as a unit variant where settings were expected.
template <TaggedChoice T>
struct ValueReader<T> {
  static Status read(Deserializer& d, T& out) {
    return read_alternatives(d, out, std::make_index_sequence<std::variant_size_v<typename T::variant>>{});
  }

 private:
  template <std::size_t... I>
  static Status read_alternatives(Deserializer& d, T& out, std::index_sequence<I...>) {
    const TaggedAlternative alternatives[] = {TaggedAlternative{
        T::tags[I], TaggedAlternative::Shape::Newtype, [&out](VariantAccess& access) -> Status {
          std::variant_alternative_t<I, typename T::variant> value{};
          auto st = access.newtype_variant([&](Deserializer& inner) { return read_value(inner, value); });
          if (st) out.template emplace<I>(std::move(value));
          return st;
        }}...};
    std::size_t chosen = 0;
    return read_tagged(d, T::choice_name, alternatives, chosen);
  }
};

template <TaggedChoice T>
struct ValueWriter<T> {
  static WriteStatus write(Serializer& s, const T& v) {
    if (auto st = s.begin_map(); !st) return st;
    if (auto st = s.key(T::tags[v.index()]); !st) return st;
    auto st = std::visit([&s](const auto& alt) { return write_value(s, alt); },
                         static_cast<const typename T::variant&>(v));
    if (!st) return st;
    return s.end_map();
  }
};

template <TaggedChoice T>
struct MarkWalker<T> {
  static void collect(T& v, std::vector<MarkedSlot>& out) {
    std::visit([&out](auto& alt) { collect_marked(alt, out); }, static_cast<typename T::variant&>(v));
  }
};

}  // namespace corvane::config
