#pragma once
// Records: configuration types declared once, as a list of fields, from which their readers (and
// writers, schema and value resolution) are derived.
//
// A record type lists its fields with an X-macro, one line per field: the C++ type, the member
// name and the field's options. The member name is the key unless `.key(...)` says otherwise.
//
//   #define RETRY_FIELDS(F)                                  (each line ends in a backslash)
//     F(std::optional<std::uint32_t>, attempts, )
//     F(std::optional<std::string>, delay, .alias("wait"))
//     F(bool, jitter, .default_value(false))
//   struct Retry {
//     CORVANE_RECORD_FIELDS(RETRY_FIELDS)
//   };
//   // in one .cpp file:
//   CORVANE_RECORD_INFO(Retry, RETRY_FIELDS, .refuse_unknown())
//
// Field classes follow from the member type and the options: an std::optional member is optional
// (absent or null gives none); `.default_value(v)` makes a field defaulted; `.none_when_short()`
// lets an optional field also be left out of the sequence form; any other field is required.

#include <cstdint>
#include <functional>
#include <string>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "config/reading/readers.hpp"
#include "config/resolution/marked_slots.hpp"
#include "config/schema/json_schema.hpp"
#include "config/writing/value_writers.hpp"

namespace corvane::config {

enum class FieldClass : std::uint8_t {
  Required,          // absent: "missing field `k`"
  Optional,          // absent or null: none; the sequence form must still hold it
  OptionalNoneShort, // as Optional, and a sequence form that ends before it gives none
  Defaulted,         // absent: the default value
};

enum class UnknownKeys : std::uint8_t { Refuse, Skip };

// How a writer treats a field whose value is absent.
enum class Presence : std::uint8_t { Always, NullWhenAbsent, Omitted };

// Whether value resolution replaces template markers in the field.
// (Presence: optional fields are written as null when absent unless `.omit_when_absent()`.)
enum class Resolution : std::uint8_t { Resolved, Never, Excluded };

struct FieldInfo {
  std::string_view key;
  std::vector<std::string_view> aliases;
  FieldClass field_class = FieldClass::Required;
  Presence presence = Presence::Omitted;
  Resolution resolution = Resolution::Resolved;
  std::string_view description;
  // Read and written like any field, but left out of the JSON Schema.
  bool schema_hidden = false;
  // Listed in the JSON Schema as an optional value (null rule applied, not required) although the
  // declaration reads it in a way of its own.
  bool schema_nullable = false;
  // Whether the schema carries `default`: the declared default (`default_json`), or the JSON text
  // `default_text` when one is given.
  bool schema_default = false;
  std::string_view default_text;
  // Reads the field's value into the record.
  std::function<Status(Deserializer&, void*)> read;
  // Gives an absent field its value: none for optional fields, the default for defaulted ones.
  std::function<void(void*)> settle_absent;
  // Writes the field's value (never called for an absent value).
  std::function<WriteStatus(const void*, Serializer&)> write;
  // Whether the field holds no value (an optional that is none).
  std::function<bool(const void*)> is_absent;
  // Adds the field's values that hold template markers, in order, to the list.
  std::function<void(void*, std::vector<MarkedSlot>&)> collect_marked;
  // The field's JSON Schema; its default as JSON, for defaulted fields.
  std::function<boost::json::value(SchemaBuilder&)> schema;
  std::optional<boost::json::value> default_json;
  std::vector<std::string_view> examples;  // JSON texts
};

// The descriptions of a record's fields, by key, given beside the record's declaration.
using FieldDocs = std::span<const std::pair<std::string_view, std::string_view>>;

template <class T>
class FieldSpec;

struct RecordInfo {
  std::string_view name;
  std::vector<FieldInfo> fields;
  UnknownKeys unknown_keys = UnknownKeys::Refuse;
  // Schema: the module of the schema id (empty for the main model), the type's description, and
  // whether the record is a shape written in place rather than a definition of its own.
  std::string_view module;
  std::string_view description;
  bool inline_schema = false;
  // Every accepted key in declaration order, the names of one field together in alphabetical
  // order: the list the unknown-field message names.
  std::vector<std::string_view> keys;
  // The main key of every field, in declaration order.
  std::vector<std::string_view> field_keys;
  // Runs after a successful read, for checks that span fields.
  std::function<Status(void*)> check;

  std::string expecting() const { return "struct " + std::string(name); }
  // The field a key names, or -1.
  int field_index(std::string_view key) const;
};

// Record options given after the field list.
struct RecordOptions {
  UnknownKeys unknown_keys = UnknownKeys::Refuse;
  std::function<Status(void*)> check;
  std::string_view module;
  std::string_view description;
  FieldDocs field_docs;
  bool inline_schema = false;

  // The module that qualifies the record's schema id ("http" gives corvane_types::http::Name).
  RecordOptions&& module_name(std::string_view m) && {
    module = m;
    return std::move(*this);
  }
  // The record's own description in the schema.
  RecordOptions&& doc(std::string_view text) && {
    description = text;
    return std::move(*this);
  }
  // The descriptions of its fields; every key must name a field.
  RecordOptions&& docs(FieldDocs d) && {
    field_docs = d;
    return std::move(*this);
  }
  // The schema is written where the record is used, not as a definition.
  RecordOptions&& schema_inline() && {
    inline_schema = true;
    return std::move(*this);
  }

  RecordOptions&& refuse_unknown() && {
    unknown_keys = UnknownKeys::Refuse;
    return std::move(*this);
  }
  RecordOptions&& skip_unknown() && {
    unknown_keys = UnknownKeys::Skip;
    return std::move(*this);
  }
  template <class T>
  RecordOptions&& checked(Status (*fn)(const T&)) && {
    check = [fn](void* r) { return fn(*static_cast<const T*>(r)); };
    return std::move(*this);
  }
};

RecordInfo make_record_info(std::string_view name, std::vector<FieldInfo> fields, RecordOptions options);

// Reads a record of the given description into `record`.
Status read_record(Deserializer& d, const RecordInfo& info, void* record);

// Adds the values of the record's resolved fields that hold template markers, in declaration order.
void collect_marked_record(const RecordInfo& info, void* record, std::vector<MarkedSlot>& out);

// The schema of a record's own object (its definition).
boost::json::value record_schema(const RecordInfo& info, SchemaBuilder& b);

// Writes a record as a mapping of its fields in declaration order; an absent field is written as
// null or left out as its presence rule says.
WriteStatus write_record(Serializer& s, const RecordInfo& info, const void* record);

template <class T>
concept Record = requires {
  { T::record_info() } -> std::same_as<const RecordInfo&>;
};

template <Record T>
struct ValueReader<T> {
  static Status read(Deserializer& d, T& out) { return read_record(d, T::record_info(), &out); }
};

template <Record T>
struct SchemaBody<T> {
  static std::string_view name() { return T::record_info().name; }
  static std::string_view module() { return T::record_info().module; }
  static boost::json::value body(SchemaBuilder& b) { return record_schema(T::record_info(), b); }
};

template <Record T>
struct SchemaOf<T> {
  static boost::json::value schema(SchemaBuilder& b) {
    if (T::record_info().inline_schema) return record_schema(T::record_info(), b);
    return named_reference<T>(b);
  }
};

template <Record T>
struct MarkWalker<T> {
  static void collect(T& v, std::vector<MarkedSlot>& out) { collect_marked_record(T::record_info(), &v, out); }
};

template <Record T>
struct ValueWriter<T> {
  static WriteStatus write(Serializer& s, const T& v) { return write_record(s, T::record_info(), &v); }
};

template <class M>
struct is_optional : std::false_type {};
template <class M>
struct is_optional<std::optional<M>> : std::true_type {};
template <class M>
struct is_optional<HeapOptional<M>> : std::true_type {};

// One field of a record of type C whose member is `Member`, built up by chained options.
template <class C, class M>
class FieldSpec<M C::*> {
 public:
  FieldSpec(M C::*member, std::string_view key) : member_(member) {
    info_.key = key;
    info_.field_class = is_optional<M>::value ? FieldClass::Optional : FieldClass::Required;
    info_.presence = is_optional<M>::value ? Presence::NullWhenAbsent : Presence::Always;
    info_.read = [member](Deserializer& d, void* r) {
      return read_value(d, static_cast<C*>(r)->*member);
    };
    info_.collect_marked = [member](void* r, std::vector<MarkedSlot>& out) {
      collect_marked(static_cast<C*>(r)->*member, out);
    };
    info_.schema = [](SchemaBuilder& b) { return schema_of<M>(b); };
    info_.write = [member](const void* r, Serializer& s) {
      return write_value(s, static_cast<const C*>(r)->*member);
    };
    if constexpr (is_optional<M>::value) {
      info_.settle_absent = [member](void* r) { (static_cast<C*>(r)->*member).reset(); };
      info_.is_absent = [member](const void* r) { return !(static_cast<const C*>(r)->*member).has_value(); };
    } else {
      info_.is_absent = [](const void*) { return false; };
    }
  }

  FieldSpec&& key(std::string_view k) && {
    info_.key = k;
    return std::move(*this);
  }
  FieldSpec&& alias(std::string_view a) && {
    info_.aliases.push_back(a);
    return std::move(*this);
  }
  template <class V>
  FieldSpec&& default_value(V v) && {
    info_.field_class = FieldClass::Defaulted;
    auto member = member_;
    M value(std::move(v));
    JsonValueSerializer json;
    if (write_value(json, value)) info_.default_json = json.take();
    info_.settle_absent = [member, value = std::move(value)](void* r) { static_cast<C*>(r)->*member = value; };
    return std::move(*this);
  }
  FieldSpec&& none_when_short() && {
    static_assert(is_optional<M>::value, "only optional fields can be left out of the sequence form");
    info_.field_class = FieldClass::OptionalNoneShort;
    return std::move(*this);
  }
  FieldSpec&& presence(Presence p) && {
    info_.presence = p;
    return std::move(*this);
  }
  FieldSpec&& resolution(Resolution r) && {
    info_.resolution = r;
    return std::move(*this);
  }
  // The text is a required setting (required_setting.hpp); `setting` names it in the failure of
  // a marker there that resolves to nothing or to null ("http.url"). An address says where to
  // connect, a value what is sent or written, a key what a check verifies with.
  FieldSpec&& address_setting(std::string_view setting) && {
    return std::move(*this).required(RequiredSetting{setting, RequiredKind::Address});
  }
  FieldSpec&& required_setting(std::string_view setting) && {
    return std::move(*this).required(RequiredSetting{setting, RequiredKind::Value});
  }
  FieldSpec&& key_setting(std::string_view setting) && {
    return std::move(*this).required(RequiredSetting{setting, RequiredKind::Key});
  }
  // An example value for the schema, as JSON text.
  FieldSpec&& example(std::string_view json_text) && {
    info_.examples.push_back(json_text);
    return std::move(*this);
  }
  FieldSpec&& schema_hidden() && {
    info_.schema_hidden = true;
    return std::move(*this);
  }
  // The schema of another type stands for the field's own (where the readers are stricter or
  // looser than what the schema names).
  template <class S>
  FieldSpec&& schema_as() && {
    info_.schema = [](SchemaBuilder& b) { return schema_of<S>(b); };
    return std::move(*this);
  }
  FieldSpec&& schema_nullable() && {
    info_.schema_nullable = true;
    return std::move(*this);
  }
  // The schema shows the declared default as `default`, or the given JSON text.
  FieldSpec&& schema_default(std::string_view json_text = {}) && {
    info_.schema_default = true;
    info_.default_text = json_text;
    return std::move(*this);
  }
  FieldSpec&& doc(std::string_view text) && {
    info_.description = text;
    return std::move(*this);
  }
  FieldSpec&& omit_when_absent() && {
    info_.presence = Presence::Omitted;
    return std::move(*this);
  }
  // A reader of its own for this field, in place of the one its type implies.
  FieldSpec&& reader(Status (*fn)(Deserializer&, M&)) && {
    auto member = member_;
    info_.read = [member, fn](Deserializer& d, void* r) { return fn(d, static_cast<C*>(r)->*member); };
    return std::move(*this);
  }

  FieldInfo take() && { return std::move(info_); }

 private:
  FieldSpec&& required(RequiredSetting setting) && {
    auto member = member_;
    info_.collect_marked = [member, setting](void* r, std::vector<MarkedSlot>& out) {
      collect_required(static_cast<C*>(r)->*member, setting, out);
    };
    return std::move(*this);
  }
  M C::*member_;
  FieldInfo info_;
};

template <class C, class M>
FieldSpec(M C::*, std::string_view) -> FieldSpec<M C::*>;

}  // namespace corvane::config

// Declares the members of a record and its description accessor; `FIELDS` is the X-macro list.
#define CORVANE_RECORD_MEMBER_(type, name, ...) type name{};
#define CORVANE_RECORD_FIELDS(FIELDS)  \
  FIELDS(CORVANE_RECORD_MEMBER_)       \
  static const ::corvane::config::RecordInfo& record_info();

// Defines the description accessor of record `Type` (in one .cpp file).
#define CORVANE_RECORD_ROW_(type, name, ...) \
  std::move(::corvane::config::FieldSpec(&Self::name, #name) __VA_ARGS__).take(),
#define CORVANE_RECORD_INFO(Type, FIELDS, ...)                                                  \
  const ::corvane::config::RecordInfo& Type::record_info() {                                    \
    using Self = Type;                                                                          \
    static const ::corvane::config::RecordInfo info = ::corvane::config::make_record_info(      \
        #Type, {FIELDS(CORVANE_RECORD_ROW_)}, ::corvane::config::RecordOptions{} __VA_ARGS__);  \
    return info;                                                                                \
  }
