/*
 * Feeds visitors from a Boost.JSON value that is already parsed, choosing the call by the kind
 * stored in it. Arrays and objects are walked by access objects that make a fresh deserializer for
 * each child they hand to a seed, and after the visit a check refuses containers the visitor left
 * half read. The access objects hold references and iterators into the tree, so it must stay in
 * place and unchanged during a read. No position in a text is known here, so none is added to
 * errors.
 */
#include "config/reading/json_value_deserializer.hpp"

#include <boost/json/value.hpp>

namespace corvane::config {
namespace {

using boost::json::kind;

class ArrayAccess final : public SeqAccess {
 public:
  explicit ArrayAccess(const boost::json::array& a) : array_(a) {}
  std::expected<bool, ReadError> next_element(Seed seed) override {
    if (next_ == array_.size()) return false;
    JsonValueDeserializer d(array_[next_++]);
    if (auto st = seed(d); !st) return std::unexpected(std::move(st.error()));
    return true;
  }
  // Counts what is still to come: 2 after the first of three elements.
  std::optional<std::size_t> size_hint() const override { return array_.size() - next_; }
  bool finished() const { return next_ == array_.size(); }

 private:
  const boost::json::array& array_;
  std::size_t next_ = 0;
};

class ObjectAccess final : public MapAccess {
 public:
  explicit ObjectAccess(const boost::json::object& o) : object_(o), it_(o.begin()) {}
  std::expected<bool, ReadError> next_key(Seed seed) override {
    if (it_ == object_.end()) return false;
    // The value's address is kept before the iterator moves on, so next_value still finds the
    // right member. If a key's value is never asked for, the next key simply replaces it.
    pending_ = &it_->value();
    StrDeserializer d(it_->key());
    ++it_;
    if (auto st = seed(d); !st) return std::unexpected(std::move(st.error()));
    return true;
  }
  Status next_value(Seed seed) override {
    // Null before the first key and again once a value was taken, so a second call for the same
    // key fails instead of reading the value twice.
    if (!pending_) return fail("value is missing");
    JsonValueDeserializer d(*pending_);
    pending_ = nullptr;
    return seed(d);
  }
  std::optional<std::size_t> size_hint() const override {
    // The iterator already stands behind the current key, so a value still pending is not counted.
    return static_cast<std::size_t>(object_.end() - it_);
  }
  bool finished() const { return it_ == object_.end(); }

 private:
  const boost::json::object& object_;
  boost::json::object::const_iterator it_;
  const boost::json::value* pending_ = nullptr;
};

Status visit_array(const boost::json::array& a, Visitor& v) {
  ArrayAccess access(a);
  if (auto st = v.visit_seq(access); !st) return st;
  // Catches a visitor that succeeded but stopped early: after two elements of [1,2,3] the error is
  // "invalid length 3, expected fewer elements in array". The length is that of the whole array,
  // not of the rest.
  if (!access.finished()) return std::unexpected(invalid_length(a.size(), "fewer elements in array"));
  return {};
}

Status visit_object(const boost::json::object& o, Visitor& v) {
  ObjectAccess access(o);
  if (auto st = v.visit_map(access); !st) return st;
  if (!access.finished()) return std::unexpected(invalid_length(o.size(), "fewer elements in map"));
  return {};
}

// Serves both spellings of an enum. A null `value_` means the bare string "name", which differs
// from {"name": null}, where it points to a JSON null.
class JsonVariantAccess final : public VariantAccess, public EnumAccess {
 public:
  JsonVariantAccess(std::string_view variant, const boost::json::value* value)
      : variant_(variant), value_(value) {}

  std::expected<VariantAccess*, ReadError> variant(Seed seed) override {
    StrDeserializer d(variant_);
    if (auto st = seed(d); !st) return std::unexpected(std::move(st.error()));
    return this;
  }
  Status unit_variant() override {
    // Both "a" and {"a": null} are accepted as a unit variant.
    if (!value_ || value_->is_null()) return {};
    return std::unexpected(invalid_type(json_unexpected(*value_), "unit"));
  }
  Status newtype_variant(Seed seed) override {
    if (!value_) return std::unexpected(invalid_type(Unexpected::unit_variant(), "newtype variant"));
    JsonValueDeserializer d(*value_);
    return seed(d);
  }
  Status struct_variant(std::span<const std::string_view>, Visitor& v) override {
    if (!value_) return std::unexpected(invalid_type(Unexpected::unit_variant(), "struct variant"));
    // An object is read by member names, an array as a plain sequence; both are refused if the
    // visitor leaves elements over.
    if (value_->is_object()) return visit_object(value_->get_object(), v);
    if (value_->is_array()) return visit_array(value_->get_array(), v);
    return std::unexpected(invalid_type(json_unexpected(*value_), "struct variant"));
  }

 private:
  std::string_view variant_;
  const boost::json::value* value_;
};

}  // namespace

// For a string the result views the characters inside `value`, so the error text has to be built
// while the value exists.
Unexpected json_unexpected(const boost::json::value& value) {
  switch (value.kind()) {
    case kind::null: return Unexpected::other("null");
    case kind::bool_: return Unexpected::boolean(value.get_bool());
    case kind::int64: return Unexpected::signed_int(value.get_int64());
    case kind::uint64: return Unexpected::unsigned_int(value.get_uint64());
    case kind::double_: return Unexpected::floating(value.get_double());
    case kind::string: return Unexpected::str(value.get_string());
    case kind::array: return Unexpected::seq();
    case kind::object: return Unexpected::map();
  }
  return Unexpected::unit();
}

Status JsonValueDeserializer::type_error(const Visitor& v) const {
  return std::unexpected(invalid_type(json_unexpected(value_), v.expecting()));
}

Status JsonValueDeserializer::read_any(Visitor& v) {
  switch (value_.kind()) {
    case kind::null: return v.visit_unit();
    case kind::bool_: return v.visit_bool(value_.get_bool());
    case kind::int64: {
      // Non-negative integers reach readers as unsigned, as the JSON text reader produces them.
      const auto i = value_.get_int64();
      // Without this split, 5 would reach the visitor as signed. Now 5 goes to visit_u64 and -5 to
      // visit_i64.
      return i >= 0 ? v.visit_u64(static_cast<std::uint64_t>(i)) : v.visit_i64(i);
    }
    case kind::uint64: return v.visit_u64(value_.get_uint64());
    case kind::double_: return v.visit_f64(value_.get_double());
    case kind::string: return v.visit_str(value_.get_string());
    case kind::array: return visit_array(value_.get_array(), v);
    case kind::object: return visit_object(value_.get_object(), v);
  }
  return {};
}

Status JsonValueDeserializer::read_bool(Visitor& v) {
  if (value_.is_bool()) return v.visit_bool(value_.get_bool());
  return type_error(v);
}

// The width is ignored. A number of any form passes, so 2.5 arrives at the visitor as a double and
// the visitor decides on it; the check keeps the other cases of read_any out of reach.
Status JsonValueDeserializer::read_integer(std::string_view, Visitor& v) {
  if (value_.is_number()) return read_any(v);
  return type_error(v);
}

Status JsonValueDeserializer::read_f64(Visitor& v) {
  if (value_.is_number()) return read_any(v);
  return type_error(v);
}

Status JsonValueDeserializer::read_str(Visitor& v) {
  if (value_.is_string()) return v.visit_str(value_.get_string());
  return type_error(v);
}

// Text goes through visit_str and an array through visit_seq, the same two forms the JSON text
// reader takes.
Status JsonValueDeserializer::read_bytes(Visitor& v) {
  if (value_.is_string()) return v.visit_str(value_.get_string());
  if (value_.is_array()) return visit_array(value_.get_array(), v);
  return type_error(v);
}

Status JsonValueDeserializer::read_option(Visitor& v) {
  if (value_.is_null()) return v.visit_none();
  // The visitor gets this same deserializer and reads the value again by its own type. A null was
  // answered above and does not get this far.
  return v.visit_some(*this);
}

Status JsonValueDeserializer::read_unit(Visitor& v) {
  if (value_.is_null()) return v.visit_unit();
  return type_error(v);
}

Status JsonValueDeserializer::read_seq(Visitor& v) {
  if (value_.is_array()) return visit_array(value_.get_array(), v);
  return type_error(v);
}

Status JsonValueDeserializer::read_map(Visitor& v) {
  if (value_.is_object()) return visit_object(value_.get_object(), v);
  return type_error(v);
}

Status JsonValueDeserializer::read_struct(std::string_view, std::span<const std::string_view>, Visitor& v) {
  if (value_.is_array()) return visit_array(value_.get_array(), v);
  if (value_.is_object()) return visit_object(value_.get_object(), v);
  return type_error(v);
}

Status JsonValueDeserializer::read_enum(std::string_view, std::span<const std::string_view>, Visitor& v) {
  if (value_.is_string()) {
    // nullptr tells the access that the name came without content.
    JsonVariantAccess access(value_.get_string(), nullptr);
    return v.visit_enum(access);
  }
  if (value_.is_object()) {
    const auto& o = value_.get_object();
    // Checked before begin() is dereferenced, as an empty object has no first member. Both {} and
    // an object of two members give "invalid value: map, expected map with a single key".
    if (o.size() != 1) return std::unexpected(invalid_value(Unexpected::map(), "map with a single key"));
    JsonVariantAccess access(o.begin()->key(), &o.begin()->value());
    return v.visit_enum(access);
  }
  // The expectation is a fixed text here and not the visitor's own, so 5 gives "invalid type:
  // integer `5`, expected string or map".
  return std::unexpected(invalid_type(json_unexpected(value_), "string or map"));
}

// Nothing has to be skipped as in the text reader, because ArrayAccess and ObjectAccess step on by
// themselves.
Status JsonValueDeserializer::read_ignored_any(Visitor& v) { return v.visit_unit(); }

}  // namespace corvane::config
