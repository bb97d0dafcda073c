/*
 * Gives the value tree its copying, lookup, equality and hashing. Value, Mapping and Tagged can
 * contain one another, so these operations recurse through all three, as deep as the data is
 * nested. Equality sets the rules and hash_value() follows them: kinds must match, entry order
 * counts, and NaN equals NaN. A change to one of the two needs a matching change in the other.
 */
#include "config/yaml/value.hpp"

#include <bit>
#include <cmath>
#include <functional>

namespace corvane::yaml {

// Defaulted here because MappingEntry is still incomplete inside the class, and copying or
// destroying the vector needs its full definition.
Mapping::Mapping() = default;
Mapping::Mapping(const Mapping&) = default;
Mapping::Mapping(Mapping&&) noexcept = default;
Mapping& Mapping::operator=(const Mapping&) = default;
Mapping& Mapping::operator=(Mapping&&) noexcept = default;
Mapping::~Mapping() = default;

std::size_t Mapping::size() const { return entries_.size(); }
bool Mapping::empty() const { return entries_.empty(); }
const MappingEntry& Mapping::operator[](std::size_t i) const { return entries_[i]; }
const MappingEntry* Mapping::begin() const { return entries_.data(); }
const MappingEntry* Mapping::end() const { return entries_.data() + entries_.size(); }

// Returns the first match. The pointer leads into entries_, so a later push_back() may leave it
// dangling.
const Value* Mapping::find(const Value& key) const {
  for (const auto& e : entries_) {
    if (e.key == key) return &e.value;
  }
  return nullptr;
}

const Value* Mapping::find(std::string_view key) const {
  for (const auto& e : entries_) {
    if (const auto* s = e.key.if_string(); s && *s == key) return &e.value;
  }
  return nullptr;
}

void Mapping::push_back(Value key, Value value) {
  entries_.push_back(MappingEntry{std::move(key), std::move(value)});
}

// Compares entries position by position, so {a: 1, b: 2} and {b: 2, a: 1} are unequal.
bool Mapping::operator==(const Mapping& other) const {
  if (entries_.size() != other.entries_.size()) return false;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (!(entries_[i].key == other.entries_[i].key) ||
        !(entries_[i].value == other.entries_[i].value)) {
      return false;
    }
  }
  return true;
}

Tagged::Tagged(std::string tag, Value value)
    : tag_(std::move(tag)), value_(std::make_unique<Value>(std::move(value))) {}
Tagged::Tagged(const Tagged& o) : tag_(o.tag_), value_(std::make_unique<Value>(*o.value_)) {}
// Moving leaves the source without a value: it has to be assigned again before value(), a copy or
// a comparison reads it.
Tagged::Tagged(Tagged&&) noexcept = default;
Tagged& Tagged::operator=(const Tagged& o) {
  if (this != &o) {
    tag_ = o.tag_;
    // The copy is complete before the old value is freed, so assigning from a Tagged nested inside
    // this one works.
    value_ = std::make_unique<Value>(*o.value_);
  }
  return *this;
}
Tagged& Tagged::operator=(Tagged&&) noexcept = default;
Tagged::~Tagged() = default;

bool Tagged::operator==(const Tagged& other) const {
  return tag_ == other.tag_ && *value_ == *other.value_;
}

Value::Value(Sequence s) : v_(std::move(s)) {}
Value::Value(Mapping m) : v_(std::move(m)) {}
Value::Value(Tagged t) : v_(std::move(t)) {}

bool Value::is_number() const {
  const Kind k = kind();
  return k == Kind::Int || k == Kind::UInt || k == Kind::Float;
}

const Value& Value::untagged() const {
  const Value* v = this;
  while (const Tagged* t = v->if_tagged()) v = &t->value();
  return *v;
}

bool Value::operator==(const Value& other) const {
  // Numbers of different kinds are unequal: Int 1 does not equal Float 1.0.
  if (v_.index() != other.v_.index()) return false;
  if (const double* a = if_float()) {
    const double b = *other.if_float();
    return (std::isnan(*a) && std::isnan(b)) || *a == b;
  }
  return v_ == other.v_;
}

namespace {

std::size_t mix(std::size_t seed, std::size_t h) {
  return seed ^ (h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

}  // namespace

std::size_t hash_value(const Value& v) {
  std::size_t h = static_cast<std::size_t>(v.kind());
  switch (v.kind()) {
    case Value::Kind::Null: return h;
    case Value::Kind::Bool: return mix(h, *v.if_bool());
    case Value::Kind::Int: return mix(h, std::hash<std::int64_t>{}(*v.if_int()));
    case Value::Kind::UInt: return mix(h, std::hash<std::uint64_t>{}(*v.if_uint()));
    case Value::Kind::Float: {
      const double d = *v.if_float();
      if (std::isnan(d)) return mix(h, 1);
      // 0.0 and -0.0 compare equal but differ in their bits, so both hash as 0.
      return mix(h, d == 0 ? 0 : std::bit_cast<std::uint64_t>(d));
    }
    case Value::Kind::String: return mix(h, std::hash<std::string>{}(*v.if_string()));
    case Value::Kind::Sequence:
      for (const auto& e : *v.if_sequence()) h = mix(h, hash_value(e));
      return h;
    case Value::Kind::Mapping:
      for (const auto& e : *v.if_mapping()) h = mix(mix(h, hash_value(e.key)), hash_value(e.value));
      return h;
    case Value::Kind::Tagged:
      h = mix(h, std::hash<std::string>{}(v.if_tagged()->tag()));
      return mix(h, hash_value(v.if_tagged()->value()));
  }
  return h;
}

}  // namespace corvane::yaml
