/*
 * Feeds a parsed YAML tree to a Visitor, one node at a time. The read methods choose a visit call
 * by the node's kind or return a ReadError; lists, mappings and choices are offered through access
 * objects, which wrap a child in a new YamlValueDeserializer and pass it to the caller's seed, so
 * nesting is handled by recursion. The access objects live on the stack for one visit call and
 * point into the tree, so the tree must outlive the read and the visitor must not keep them.
 */
#include "config/reading/yaml_value_deserializer.hpp"

namespace corvane::config {
namespace {

using yaml::Value;
using Kind = yaml::Value::Kind;

std::unexpected<ReadError> type_error(const Value& value, const Visitor& v) {
  return std::unexpected(invalid_type(yaml_unexpected(value), v.expecting()));
}

// The value must be a number, as the float case is dereferenced without a test. An Int of 5 goes
// to visit_u64 just as a UInt of 5 does, and visit_i64 sees negative numbers only.
Status visit_number(const Value& n, Visitor& v) {
  if (auto* i = n.if_int()) return *i < 0 ? v.visit_i64(*i) : v.visit_u64(static_cast<std::uint64_t>(*i));
  if (auto* u = n.if_uint()) return v.visit_u64(*u);
  return v.visit_f64(*n.if_float());
}

class TreeSeqAccess final : public SeqAccess {
 public:
  explicit TreeSeqAccess(const yaml::Sequence& items) : items_(items) {}
  std::expected<bool, ReadError> next_element(Seed seed) override {
    if (next_ == items_.size()) return false;
    // The position moves on before the seed runs, so an element whose seed fails still counts as
    // taken.
    YamlValueDeserializer d(items_[next_++]);
    if (auto st = seed(d); !st) return std::unexpected(std::move(st.error()));
    return true;
  }
  std::optional<std::size_t> size_hint() const override { return items_.size() - next_; }
  bool finished() const { return next_ == items_.size(); }

 private:
  const yaml::Sequence& items_;
  std::size_t next_ = 0;
};

// Hands out each entry in two steps: next_key moves on and leaves the entry's value in pending_,
// next_value takes it from there. Calling next_key again without next_value passes over the value.
class TreeMapAccess final : public MapAccess {
 public:
  explicit TreeMapAccess(const yaml::Mapping& entries) : entries_(entries) {}
  std::expected<bool, ReadError> next_key(Seed seed) override {
    if (next_ == entries_.size()) return false;
    const auto& entry = entries_[next_++];
    pending_ = &entry.value;
    YamlValueDeserializer d(entry.key);
    if (auto st = seed(d); !st) return std::unexpected(std::move(st.error()));
    return true;
  }
  Status next_value(Seed seed) override {
    if (!pending_) return fail("value is missing");
    YamlValueDeserializer d(*pending_);
    // Cleared before the seed runs, so a second next_value for the same key fails instead of
    // reading the value twice.
    pending_ = nullptr;
    return seed(d);
  }
  std::optional<std::size_t> size_hint() const override { return entries_.size() - next_; }
  bool finished() const { return next_ == entries_.size(); }

 private:
  const yaml::Mapping& entries_;
  const Value* pending_ = nullptr;
  std::size_t next_ = 0;
};

// Lets a null take the same path through visit_sequence as a real list of length 0.
const yaml::Sequence& empty_sequence() {
  static const yaml::Sequence empty;
  return empty;
}

const yaml::Mapping& empty_mapping() {
  static const yaml::Mapping empty;
  return empty;
}

// The visitor's own error comes first. If it succeeds but stops early, the leftover is an error
// too: with three items and two taken, next_ is 2 and the read fails with length 3.
Status visit_sequence(const yaml::Sequence& items, Visitor& v) {
  TreeSeqAccess access(items);
  if (auto st = v.visit_seq(access); !st) return st;
  if (!access.finished()) return std::unexpected(invalid_length(items.size(), "fewer elements in sequence"));
  return {};
}

// A visitor that doesn't want an entry must still ask for its key, or the mapping counts as
// unfinished.
Status visit_mapping(const yaml::Mapping& entries, Visitor& v) {
  TreeMapAccess access(entries);
  if (auto st = v.visit_map(access); !st) return st;
  if (!access.finished()) return std::unexpected(invalid_length(entries.size(), "fewer elements in map"));
  return {};
}

// Plays both roles of reading a choice: variant() gives the name to the seed and returns this same
// object, on which the visitor then calls the method that fits the alternative's shape. The
// returned pointer is valid only while this object lives, and name_ is a view whose text must
// outlive it.
class TreeVariantAccess final : public VariantAccess, public EnumAccess {
 public:
  // `name` is the alternative's name, `content` its content (none for a bare name).
  TreeVariantAccess(std::string_view name, const Value* content, bool name_is_key)
      : name_(name), content_(content), name_is_key_(name_is_key) {}
  std::expected<VariantAccess*, ReadError> variant(Seed seed) override {
    StrDeserializer d(name_);
    if (auto st = seed(d); !st) return std::unexpected(std::move(st.error()));
    return this;
  }
  Status unit_variant() override {
    // A bare name and a name with a null after it both count as having no content.
    if (!content_ || content_->is_null()) return {};
    return std::unexpected(invalid_type(yaml_unexpected(*content_), "unit"));
  }
  Status newtype_variant(Seed seed) override {
    if (!content_) return std::unexpected(invalid_type(Unexpected::unit_variant(), "newtype variant"));
    // A null content is passed on as it is; the seed decides whether the inner type takes it.
    YamlValueDeserializer d(*content_);
    return seed(d);
  }
  Status struct_variant(std::span<const std::string_view>, Visitor& v) override {
    if (!content_) return std::unexpected(invalid_type(Unexpected::unit_variant(), "struct variant"));
    // Under a mapping key the content is taken as written, so a tagged value there is refused as
    // an enum. After a tag, further tags on the content are looked through.
    const Value& c = name_is_key_ ? *content_ : content_->untagged();
    if (auto* m = c.if_mapping()) return visit_mapping(*m, v);
    if (c.is_null()) return visit_mapping(empty_mapping(), v);
    return std::unexpected(invalid_type(yaml_unexpected(c), "struct variant"));
  }

 private:
  std::string_view name_;
  const Value* content_;
  bool name_is_key_;
};

}  // namespace

Unexpected yaml_unexpected(const Value& value) {
  switch (value.kind()) {
    case Kind::Null: return Unexpected::unit();
    case Kind::Bool: return Unexpected::boolean(*value.if_bool());
    // Splits at zero as visit_number does, so a message shows 5 as an unsigned integer and -5 as a
    // signed one.
    case Kind::Int: {
      const auto i = *value.if_int();
      return i < 0 ? Unexpected::signed_int(i) : Unexpected::unsigned_int(static_cast<std::uint64_t>(i));
    }
    case Kind::UInt: return Unexpected::unsigned_int(*value.if_uint());
    case Kind::Float: return Unexpected::floating(*value.if_float());
    case Kind::String: return Unexpected::str(*value.if_string());
    case Kind::Sequence: return Unexpected::seq();
    case Kind::Mapping: return Unexpected::map();
    case Kind::Tagged: return Unexpected::enumeration();
  }
  return Unexpected::unit();
}

Status YamlValueDeserializer::read_any(Visitor& v) {
  switch (value_.kind()) {
    case Kind::Null: return v.visit_unit();
    case Kind::Bool: return v.visit_bool(*value_.if_bool());
    case Kind::Int:
    case Kind::UInt:
    case Kind::Float: return visit_number(value_, v);
    case Kind::String: return v.visit_str(*value_.if_string());
    case Kind::Sequence: return visit_sequence(*value_.if_sequence(), v);
    case Kind::Mapping: return visit_mapping(*value_.if_mapping(), v);
    case Kind::Tagged: {
      const auto& tagged = *value_.if_tagged();
      std::string_view tag = tagged.tag();
      // Drops one leading "!": "!http" names the alternative "http" and "!!x" becomes "!x", while
      // a lone "!" stays as the name.
      if (tag.size() > 1 && tag.front() == '!') tag.remove_prefix(1);
      TreeVariantAccess access(tag, &tagged.value(), false);
      return v.visit_enum(access);
    }
  }
  return {};
}

Status YamlValueDeserializer::read_bool(Visitor& v) {
  const Value& u = value_.untagged();
  if (auto* b = u.if_bool()) return v.visit_bool(*b);
  return type_error(u, v);
}

// The width is not used and any number passes, so 3.5 reaches visit_f64; range and fraction are
// for the visitor to judge.
Status YamlValueDeserializer::read_integer(std::string_view, Visitor& v) { return read_f64(v); }

Status YamlValueDeserializer::read_f64(Visitor& v) {
  const Value& u = value_.untagged();
  if (u.is_number()) return visit_number(u, v);
  return type_error(u, v);
}

Status YamlValueDeserializer::read_str(Visitor& v) {
  const Value& u = value_.untagged();
  if (auto* s = u.if_string()) return v.visit_str(*s);
  return type_error(u, v);
}

Status YamlValueDeserializer::read_option(Visitor& v) {
  // Only an untagged null is none; a tagged null is a value (an empty mapping or list).
  if (value_.is_null()) return v.visit_none();
  // The visitor gets this same deserializer and reads the node again as the inner type, with its
  // tag still in place.
  return v.visit_some(*this);
}

Status YamlValueDeserializer::read_unit(Visitor& v) {
  // The tag is not looked through here, so a tagged null is a type error.
  if (value_.is_null()) return v.visit_unit();
  return type_error(value_, v);
}

Status YamlValueDeserializer::read_seq(Visitor& v) {
  const Value& u = value_.untagged();
  if (auto* s = u.if_sequence()) return visit_sequence(*s, v);
  // The test is on the untagged value, so a tag with a null after it also reads as an empty list.
  if (u.is_null()) return visit_sequence(empty_sequence(), v);
  return type_error(u, v);
}

Status YamlValueDeserializer::read_map(Visitor& v) {
  const Value& u = value_.untagged();
  if (auto* m = u.if_mapping()) return visit_mapping(*m, v);
  if (u.is_null()) return visit_mapping(empty_mapping(), v);
  return type_error(u, v);
}

// The field names are not consulted; unknown or absent keys are left to the visitor.
Status YamlValueDeserializer::read_struct(std::string_view, std::span<const std::string_view>, Visitor& v) {
  return read_map(v);
}

// Accepts a choice in three spellings, tried in this order: a tag (`!http {url: x}`), a bare name
// (`http`) and a mapping with one entry (`{http: {url: x}}`). An empty mapping, or one with two
// entries, names no single alternative and falls through to the error at the end.
Status YamlValueDeserializer::read_enum(std::string_view, std::span<const std::string_view>, Visitor& v) {
  if (auto* t = value_.if_tagged()) {
    std::string_view tag = t->tag();
    if (tag.size() > 1 && tag.front() == '!') tag.remove_prefix(1);
    TreeVariantAccess access(tag, &t->value(), false);
    return v.visit_enum(access);
  }
  if (auto* s = value_.if_string()) {
    TreeVariantAccess access(*s, nullptr, false);
    return v.visit_enum(access);
  }
  if (auto* m = value_.if_mapping(); m && m->size() == 1) {
    const auto& entry = (*m)[0];
    const auto* key = entry.key.untagged().if_string();
    if (!key) return std::unexpected(invalid_type(yaml_unexpected(entry.key.untagged()), "string"));
    TreeVariantAccess access(*key, &entry.value, true);
    return v.visit_enum(access);
  }
  return std::unexpected(
      invalid_type(yaml_unexpected(value_), "a leaf for empty enum, otherwise map naming the fields for enum"));
}

// The node is not looked at or checked: the tree is already parsed and the parent's position has
// moved on, so there is nothing to skip.
Status YamlValueDeserializer::read_ignored_any(Visitor& v) { return v.visit_unit(); }

}  // namespace corvane::config
