#pragma once
// The reading model shared by every configuration source.
//
// A `Deserializer` is one value of a document in one source (YAML text, a YAML value tree, JSON
// text, a JSON value tree, buffered content). A reader asks it for the kind of value it wants
// (`read_str`, `read_struct`, ...) and hands it a `Visitor`; the source calls back the visitor with
// what it really holds. The visitor's default answers refuse with "invalid type: {found}, expected
// {expecting}", so a reader only overrides what it accepts. Every source decides for itself how
// lenient it is (YAML text hands any scalar to `visit_str`, JSON does not), which is how one reader
// per type serves every source with each source's exact behaviour.
//
// Visitors keep their result in their own members; the calls return only success or the error.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "config/reading/error.hpp"
#include "core/function_ref.hpp"

namespace corvane::config {

class Deserializer;
class SeqAccess;
class MapAccess;
class EnumAccess;

// What a visitor expects, as messages name it: "a string", "struct Test", "u32".
class Expecting {
 public:
  virtual ~Expecting() = default;
  virtual std::string expecting() const = 0;
};

class Visitor : public Expecting {
 public:
  virtual Status visit_bool(bool v);
  virtual Status visit_i64(std::int64_t v);
  virtual Status visit_u64(std::uint64_t v);
  virtual Status visit_f64(double v);
  virtual Status visit_str(std::string_view v);
  virtual Status visit_bytes(std::span<const std::uint8_t> v);
  virtual Status visit_none();
  virtual Status visit_some(Deserializer& d);
  virtual Status visit_unit();
  virtual Status visit_newtype_struct(Deserializer& d);
  virtual Status visit_seq(SeqAccess& seq);
  virtual Status visit_map(MapAccess& map);
  virtual Status visit_enum(EnumAccess& data);

 protected:
  ReadError type_error(const Unexpected& found) const { return invalid_type(found, expecting()); }
};

// Reads one value from the deserializer it is given (an element, a key, a map value...).
using Seed = FunctionRef<Status(Deserializer&)>;

class Deserializer {
 public:
  virtual ~Deserializer() = default;

  // Whatever the value holds.
  virtual Status read_any(Visitor& v) = 0;
  virtual Status read_bool(Visitor& v) { return read_any(v); }
  // Integers of the given width ("u8", "u16", "u32", "u64", "usize", "i32", "i64").
  virtual Status read_integer(std::string_view width, Visitor& v) {
    (void)width;
    return read_any(v);
  }
  virtual Status read_f64(Visitor& v) { return read_any(v); }
  virtual Status read_str(Visitor& v) { return read_any(v); }
  virtual Status read_bytes(Visitor& v) { return read_any(v); }
  virtual Status read_option(Visitor& v) = 0;
  virtual Status read_unit(Visitor& v) { return read_any(v); }
  virtual Status read_seq(Visitor& v) { return read_any(v); }
  virtual Status read_map(Visitor& v) { return read_any(v); }
  virtual Status read_struct(std::string_view name, std::span<const std::string_view> fields,
                             Visitor& v) {
    (void)name, (void)fields;
    return read_map(v);
  }
  virtual Status read_enum(std::string_view name, std::span<const std::string_view> variants,
                           Visitor& v) = 0;
  virtual Status read_identifier(Visitor& v) { return read_str(v); }
  virtual Status read_ignored_any(Visitor& v) { return read_any(v); }

  // Where the next value starts, for a reader that judges a value as a whole after reading it
  // (untagged choices): pass it to `locate_value` with the reader's error, which the source then
  // places as a failure of that value. Sources without positions ignore both.
  struct ValueStart {
    std::size_t line = 0;
    std::size_t column = 0;
    std::size_t offset = 0;
  };
  virtual ValueStart value_start() { return {}; }
  virtual Status locate_value(Status st, const ValueStart& start) {
    (void)start;
    return st;
  }
};

class SeqAccess {
 public:
  virtual ~SeqAccess() = default;
  // Reads the next element with `seed`; false when the sequence has ended.
  virtual std::expected<bool, ReadError> next_element(Seed seed) = 0;
  // The number of elements left, when the source knows it.
  virtual std::optional<std::size_t> size_hint() const { return std::nullopt; }
};

class MapAccess {
 public:
  virtual ~MapAccess() = default;
  // Reads the next key with `seed`; false when the map has ended.
  virtual std::expected<bool, ReadError> next_key(Seed seed) = 0;
  // Reads the value of the key just read.
  virtual Status next_value(Seed seed) = 0;
  virtual std::optional<std::size_t> size_hint() const { return std::nullopt; }
};

class VariantAccess {
 public:
  virtual ~VariantAccess() = default;
  virtual Status unit_variant() = 0;
  virtual Status newtype_variant(Seed seed) = 0;
  virtual Status struct_variant(std::span<const std::string_view> fields, Visitor& v) = 0;
};

class EnumAccess {
 public:
  virtual ~EnumAccess() = default;
  // Reads the variant name with `seed` and gives access to its content.
  virtual std::expected<VariantAccess*, ReadError> variant(Seed seed) = 0;
};

// A text handed to a reader as a string value: object member names, variant names.
class StrDeserializer final : public Deserializer {
 public:
  explicit StrDeserializer(std::string_view text) : text_(text) {}
  Status read_any(Visitor& v) override { return v.visit_str(text_); }
  Status read_option(Visitor& v) override { return v.visit_some(*this); }
  Status read_enum(std::string_view, std::span<const std::string_view>, Visitor& v) override {
    return read_any(v);
  }

 private:
  std::string_view text_;
};

}  // namespace corvane::config
