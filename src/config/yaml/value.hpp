#pragma once
// The parsed YAML value: a tree of nulls, booleans, integers, floats, strings, sequences, mappings
// (entries in document order, keys of any kind) and tagged values.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corvane::yaml {

class Value;
struct MappingEntry;

using Sequence = std::vector<Value>;

// Entries in insertion order. Lookups are linear; a mapping built from text never holds two equal
// keys, nor two scalar keys written with the same text.
class Mapping {
 public:
  Mapping();
  Mapping(const Mapping&);
  Mapping(Mapping&&) noexcept;
  Mapping& operator=(const Mapping&);
  Mapping& operator=(Mapping&&) noexcept;
  ~Mapping();

  std::size_t size() const;
  bool empty() const;
  const MappingEntry& operator[](std::size_t i) const;
  const MappingEntry* begin() const;
  const MappingEntry* end() const;

  // The value of the entry whose key equals `key`, or nullptr.
  const Value* find(const Value& key) const;
  // The value of the entry whose key is the string `key` (untagged), or nullptr.
  const Value* find(std::string_view key) const;
  const Value* find(const char* key) const { return find(std::string_view(key)); }

  // Appends without checking for an equal key.
  void push_back(Value key, Value value);

  bool operator==(const Mapping& other) const;

 private:
  std::vector<MappingEntry> entries_;
};

// A value carrying a tag other than the core schema's ("!foo", "!", "tag:yaml.org,2002:binary").
class Tagged {
 public:
  Tagged(std::string tag, Value value);
  Tagged(const Tagged&);
  Tagged(Tagged&&) noexcept;
  Tagged& operator=(const Tagged&);
  Tagged& operator=(Tagged&&) noexcept;
  ~Tagged();

  const std::string& tag() const { return tag_; }
  const Value& value() const { return *value_; }

  bool operator==(const Tagged& other) const;

 private:
  std::string tag_;
  std::unique_ptr<Value> value_;
};

class Value {
 public:
  enum class Kind { Null, Bool, Int, UInt, Float, String, Sequence, Mapping, Tagged };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  template <std::signed_integral T>
  requires(!std::same_as<T, bool>) Value(T i) : v_(static_cast<std::int64_t>(i)) {}
  // Unsigned values that fit in int64 are held as Int, so equal numbers always compare equal.
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) Value(T u) {
    if (static_cast<std::uint64_t>(u) <= static_cast<std::uint64_t>(INT64_MAX)) {
      v_ = static_cast<std::int64_t>(u);
    } else {
      v_ = static_cast<std::uint64_t>(u);
    }
  }
  Value(double d) : v_(d) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Sequence s);
  Value(Mapping m);
  Value(Tagged t);

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_string() const { return kind() == Kind::String; }
  bool is_sequence() const { return kind() == Kind::Sequence; }
  bool is_mapping() const { return kind() == Kind::Mapping; }
  bool is_tagged() const { return kind() == Kind::Tagged; }
  // Int, UInt or Float.
  bool is_number() const;

  // Pointers to the held value, nullptr when the value is of another kind.
  const bool* if_bool() const { return std::get_if<bool>(&v_); }
  const std::int64_t* if_int() const { return std::get_if<std::int64_t>(&v_); }
  const std::uint64_t* if_uint() const { return std::get_if<std::uint64_t>(&v_); }
  const double* if_float() const { return std::get_if<double>(&v_); }
  const std::string* if_string() const { return std::get_if<std::string>(&v_); }
  const Sequence* if_sequence() const { return std::get_if<Sequence>(&v_); }
  const Mapping* if_mapping() const { return std::get_if<Mapping>(&v_); }
  const Tagged* if_tagged() const { return std::get_if<Tagged>(&v_); }

  // The value under all tags (this value when it carries none).
  const Value& untagged() const;

  // Structural equality; floats compare by value with NaN equal to NaN (so a tree equals its copy).
  bool operator==(const Value& other) const;

 private:
  std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, Sequence,
               Mapping, Tagged>
      v_;
};

struct MappingEntry {
  Value key;
  Value value;
};

// A hash consistent with operator== (NaN hashes alike, 0.0 and -0.0 alike).
std::size_t hash_value(const Value& v);

}  // namespace corvane::yaml
