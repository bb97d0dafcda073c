/*
 * Buffers a value into a Content tree and replays that tree to visitors. Buffering starts in
 * buffer_content, which lets the source call back a ContentVisitor; nested values go through
 * buffer_content again, one visitor per level. ContentDeserializer then does the reverse, turning
 * the stored kind into a visitor call and handing sequences, maps and enums over through small
 * access objects. Replay never changes the tree, so the same Content can be read repeatedly.
 * Deserializers and access objects only refer to it, so it must outlive them.
 */
#include "config/reading/content.hpp"

#include <fmt/format.h>

namespace corvane::config {
namespace {

// The span points into the string's own storage, so it is good only while the string lives
// unchanged.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Collects any value into a Content.
class ContentVisitor final : public Visitor {
 public:
  // Complete only once the read that filled it has succeeded; after an error it may hold part of a
  // sequence or map.
  Content out;

  std::string expecting() const override { return "any value"; }

  Status visit_bool(bool v) override { return set(Content::Kind::Bool, [&] { out.scalar.b = v; }); }
  Status visit_i64(std::int64_t v) override { return set(Content::Kind::I64, [&] { out.scalar.i = v; }); }
  Status visit_u64(std::uint64_t v) override { return set(Content::Kind::U64, [&] { out.scalar.u = v; }); }
  Status visit_f64(double v) override { return set(Content::Kind::F64, [&] { out.scalar.f = v; }); }
  Status visit_str(std::string_view v) override {
    // Copied, because the view belongs to the source and need not outlast this call.
    return set(Content::Kind::String, [&] { out.text.assign(v); });
  }
  Status visit_bytes(std::span<const std::uint8_t> v) override {
    // Bytes share the text member with strings, so only the kind tells the two apart.
    return set(Content::Kind::Bytes, [&] { out.text.assign(v.begin(), v.end()); });
  }
  Status visit_none() override { return set(Content::Kind::None, [] {}); }
  Status visit_unit() override { return set(Content::Kind::Unit, [] {}); }
  Status visit_some(Deserializer& d) override { return wrap(Content::Kind::Some, d); }
  Status visit_newtype_struct(Deserializer& d) override { return wrap(Content::Kind::Newtype, d); }
  Status visit_seq(SeqAccess& seq) override {
    // Set before the loop, so an empty sequence still ends up as Seq with no items.
    out.kind = Content::Kind::Seq;
    for (;;) {
      Content item;
      auto more = seq.next_element([&](Deserializer& d) -> Status {
        auto c = buffer_content(d);
        if (!c) return std::unexpected(std::move(c.error()));
        // The seed returns only a Status, so the element leaves through the captured item. It is
        // appended further down, once the source confirms that there was an element.
        item = std::move(*c);
        return {};
      });
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) return {};
      out.items.push_back(std::move(item));
    }
  }
  Status visit_map(MapAccess& map) override {
    out.kind = Content::Kind::Map;
    for (;;) {
      // Entries are appended as they come. Keys are not compared, so a repeated key yields two
      // entries and the reader of the map has to deal with it.
      ContentEntry entry;
      auto read_into = [](Content& slot) {
        return [&slot](Deserializer& d) -> Status {
          auto c = buffer_content(d);
          if (!c) return std::unexpected(std::move(c.error()));
          slot = std::move(*c);
          return {};
        };
      };
      auto key_reader = read_into(entry.key);
      auto more = map.next_key(key_reader);
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) return {};
      auto value_reader = read_into(entry.value);
      // Must follow the successful key read, since next_value gives the value of the last key.
      if (auto st = map.next_value(value_reader); !st) return st;
      out.entries.push_back(std::move(entry));
    }
  }
  // Content has no kind that could hold a variant, so the whole buffering fails here, even when
  // the enum sits deep inside a sequence or map.
  Status visit_enum(EnumAccess&) override {
    return fail("untagged and internally tagged enums do not support enum input");
  }

 private:
  template <class F>
  Status set(Content::Kind kind, F&& fill) {
    // The kind names the one scalar member that is filled, so both are set together and readers
    // must check the kind first.
    out.kind = kind;
    fill();
    return {};
  }
  // Leaves exactly one item behind on success. ContentDeserializer relies on this when it calls
  // items.front() for Some and Newtype without checking for an empty vector.
  Status wrap(Content::Kind kind, Deserializer& d) {
    auto inner = buffer_content(d);
    if (!inner) return std::unexpected(std::move(inner.error()));
    out.kind = kind;
    out.items.push_back(std::move(*inner));
    return {};
  }
};

// Hands out stored elements in order. The position moves before the seed runs, so an element whose
// seed fails still counts as taken.
class ContentSeqAccess final : public SeqAccess {
 public:
  explicit ContentSeqAccess(const std::vector<Content>& items) : items_(items) {}
  std::expected<bool, ReadError> next_element(Seed seed) override {
    if (next_ == items_.size()) return false;
    ContentDeserializer d(items_[next_++]);
    if (auto st = seed(d); !st) return std::unexpected(std::move(st.error()));
    return true;
  }
  std::optional<std::size_t> size_hint() const override { return items_.size() - next_; }
  std::size_t taken() const { return next_; }
  std::size_t remaining() const { return items_.size() - next_; }

 private:
  const std::vector<Content>& items_;
  std::size_t next_ = 0;
};

// Walks the entries with keys and values read in turn. An entry counts as taken as soon as its key
// is requested, and asking for another key without reading the value skips that value.
class ContentMapAccess final : public MapAccess {
 public:
  explicit ContentMapAccess(const std::vector<ContentEntry>& entries) : entries_(entries) {}
  std::expected<bool, ReadError> next_key(Seed seed) override {
    if (next_ == entries_.size()) return false;
    // Remembers the value before the position is used for the key. On the first call next_ goes
    // from 0 to 1, and both pending_ and the key below come from entry 0.
    pending_ = &entries_[next_++].value;
    ContentDeserializer d(entries_[next_ - 1].key);
    if (auto st = seed(d); !st) return std::unexpected(std::move(st.error()));
    return true;
  }
  Status next_value(Seed seed) override {
    if (!pending_) return fail("value is missing");
    ContentDeserializer d(*pending_);
    // Cleared before the seed runs, so a second next_value for the same key fails instead of
    // reading the value twice.
    pending_ = nullptr;
    return seed(d);
  }
  std::optional<std::size_t> size_hint() const override { return entries_.size() - next_; }
  std::size_t taken() const { return next_; }
  std::size_t remaining() const { return entries_.size() - next_; }

 private:
  const std::vector<ContentEntry>& entries_;
  const Content* pending_ = nullptr;
  std::size_t next_ = 0;
};

// Elements or entries left over after the visitor finished are refused with the count it took.
Status visit_seq(const Content& c, Visitor& v) {
  ContentSeqAccess seq(c.items);
  // The visitor's own error comes first; the count is checked only after it succeeded.
  if (auto st = v.visit_seq(seq); !st) return st;
  if (seq.remaining() != 0) {
    // With three items of which the visitor took one, this reports length 3 against "1 element in
    // sequence"; had it taken two, the text would be "2 elements in sequence".
    return std::unexpected(invalid_length(
        c.items.size(), fmt::format("{} element{} in sequence", seq.taken(), seq.taken() == 1 ? "" : "s")));
  }
  return {};
}

Status visit_map(const Content& c, Visitor& v) {
  ContentMapAccess map(c.entries);
  if (auto st = v.visit_map(map); !st) return st;
  if (map.remaining() != 0) {
    return std::unexpected(invalid_length(
        c.entries.size(), fmt::format("{} element{} in map", map.taken(), map.taken() == 1 ? "" : "s")));
  }
  return {};
}

// Serves both steps of reading an enum: first the name, then its content. variant() returns this
// same object, so the pointer is valid only as long as the access object. A null value_ means that
// the name stood alone, without content.
class ContentVariantAccess final : public VariantAccess, public EnumAccess {
 public:
  ContentVariantAccess(const Content& variant, const Content* value) : variant_(variant), value_(value) {}

  std::expected<VariantAccess*, ReadError> variant(Seed seed) override {
    ContentDeserializer d(variant_);
    if (auto st = seed(d); !st) return std::unexpected(std::move(st.error()));
    return this;
  }
  Status unit_variant() override {
    // A bare name and a name paired with a unit value are both accepted; any other value is an
    // error.
    if (!value_) return {};
    if (value_->kind == Content::Kind::Unit) return {};
    return std::unexpected(invalid_type(value_->unexpected(), "unit"));
  }
  Status newtype_variant(Seed seed) override {
    if (!value_) return std::unexpected(invalid_type(Unexpected::unit_variant(), "newtype variant"));
    ContentDeserializer d(*value_);
    return seed(d);
  }
  Status struct_variant(std::span<const std::string_view>, Visitor& v) override {
    if (!value_) return std::unexpected(invalid_type(Unexpected::unit_variant(), "struct variant"));
    // A map supplies the fields by name, a sequence by position. The list of field names is not
    // consulted, so checking names is up to the visitor.
    if (value_->kind == Content::Kind::Map) return visit_map(*value_, v);
    if (value_->kind == Content::Kind::Seq) return visit_seq(*value_, v);
    return std::unexpected(invalid_type(value_->unexpected(), "struct variant"));
  }

 private:
  const Content& variant_;
  const Content* value_;
};

}  // namespace

// Describes the stored value for error messages. None and Some are both reported as an option, and
// bytes are reported without their content.
Unexpected Content::unexpected() const {
  switch (kind) {
    case Kind::Bool: return Unexpected::boolean(scalar.b);
    case Kind::U64: return Unexpected::unsigned_int(scalar.u);
    case Kind::I64: return Unexpected::signed_int(scalar.i);
    case Kind::F64: return Unexpected::floating(scalar.f);
    case Kind::String: return Unexpected::str(text);
    case Kind::Bytes: return Unexpected::bytes();
    case Kind::None:
    case Kind::Some: return Unexpected::option();
    case Kind::Unit: return Unexpected::unit();
    case Kind::Newtype: return Unexpected::other("newtype struct");
    case Kind::Seq: return Unexpected::seq();
    case Kind::Map: return Unexpected::map();
  }
  return Unexpected::unit();
}

std::expected<Content, ReadError> buffer_content(Deserializer& d) {
  ContentVisitor v;
  if (auto st = d.read_any(v); !st) return std::unexpected(std::move(st.error()));
  // The move is needed: a member of a local is not moved implicitly, and the whole tree would be
  // copied.
  return std::move(v.out);
}

// Calls the visitor method matching the stored kind, with no conversion; whether that kind is
// acceptable is the visitor's decision.
Status ContentDeserializer::read_any(Visitor& v) {
  const Content& c = content_;
  switch (c.kind) {
    case Content::Kind::Bool: return v.visit_bool(c.scalar.b);
    case Content::Kind::U64: return v.visit_u64(c.scalar.u);
    case Content::Kind::I64: return v.visit_i64(c.scalar.i);
    case Content::Kind::F64: return v.visit_f64(c.scalar.f);
    case Content::Kind::String: return v.visit_str(c.text);
    case Content::Kind::Bytes: return v.visit_bytes(bytes_of(c.text));
    case Content::Kind::None: return v.visit_none();
    case Content::Kind::Some: {
      ContentDeserializer inner(c.items.front());
      return v.visit_some(inner);
    }
    case Content::Kind::Unit: return v.visit_unit();
    case Content::Kind::Newtype: {
      ContentDeserializer inner(c.items.front());
      return v.visit_newtype_struct(inner);
    }
    case Content::Kind::Seq: return visit_seq(c, v);
    case Content::Kind::Map: return visit_map(c, v);
  }
  return {};
}

Status ContentDeserializer::read_bool(Visitor& v) {
  if (content_.kind == Content::Kind::Bool) return v.visit_bool(content_.scalar.b);
  return type_error(v);
}

// The width is ignored and the full 64-bit value is passed on, so a 300 read as "u8" reaches
// visit_u64 as 300 and the visitor must check the range. Floats are refused, even whole ones such
// as 3.0.
Status ContentDeserializer::read_integer(std::string_view, Visitor& v) {
  switch (content_.kind) {
    case Content::Kind::U64: return v.visit_u64(content_.scalar.u);
    case Content::Kind::I64: return v.visit_i64(content_.scalar.i);
    default: return type_error(v);
  }
}

Status ContentDeserializer::read_f64(Visitor& v) {
  switch (content_.kind) {
    case Content::Kind::F64: return v.visit_f64(content_.scalar.f);
    // Integers are accepted but arrive as integers, so a visitor for floats must also override
    // visit_u64 and visit_i64 to take a plain 5.
    case Content::Kind::U64: return v.visit_u64(content_.scalar.u);
    case Content::Kind::I64: return v.visit_i64(content_.scalar.i);
    default: return type_error(v);
  }
}

Status ContentDeserializer::read_str(Visitor& v) {
  switch (content_.kind) {
    case Content::Kind::String: return v.visit_str(content_.text);
    case Content::Kind::Bytes: return v.visit_bytes(bytes_of(content_.text));
    // Scalars are not turned into text: a buffered 8080 is a type error here.
    default: return type_error(v);
  }
}

Status ContentDeserializer::read_bytes(Visitor& v) {
  switch (content_.kind) {
    case Content::Kind::String: return v.visit_str(content_.text);
    case Content::Kind::Bytes: return v.visit_bytes(bytes_of(content_.text));
    case Content::Kind::Seq: return visit_seq(content_, v);
    default: return type_error(v);
  }
}

Status ContentDeserializer::read_option(Visitor& v) {
  switch (content_.kind) {
    case Content::Kind::None:
    // Unit counts as absent too, so either form of an empty value gives visit_none.
    case Content::Kind::Unit: return v.visit_none();
    case Content::Kind::Some: {
      ContentDeserializer inner(content_.items.front());
      return v.visit_some(inner);
    }
    // A plain value is a present option. The visitor gets this same deserializer and reads the
    // value with a second call: for U64 5, visit_some and then read_integer leads to visit_u64(5).
    default: return v.visit_some(*this);
  }
}

Status ContentDeserializer::read_unit(Visitor& v) {
  // Stricter than read_option: None is not accepted as a unit.
  if (content_.kind == Content::Kind::Unit) return v.visit_unit();
  return type_error(v);
}

Status ContentDeserializer::read_seq(Visitor& v) {
  if (content_.kind == Content::Kind::Seq) return visit_seq(content_, v);
  return type_error(v);
}

Status ContentDeserializer::read_map(Visitor& v) {
  if (content_.kind == Content::Kind::Map) return visit_map(content_, v);
  return type_error(v);
}

Status ContentDeserializer::read_struct(std::string_view, std::span<const std::string_view>, Visitor& v) {
  // A sequence gives the fields by position, and visit_seq refuses any the visitor leaves over.
  // The struct and field names are not used.
  if (content_.kind == Content::Kind::Seq) return visit_seq(content_, v);
  if (content_.kind == Content::Kind::Map) return visit_map(content_, v);
  return type_error(v);
}

Status ContentDeserializer::read_enum(std::string_view, std::span<const std::string_view>, Visitor& v) {
  // Text alone is the variant name without content. Otherwise the enum must be a map with one
  // entry, whose key is the name and whose value is the content; an empty map or one with two keys
  // is refused.
  if (content_.kind == Content::Kind::String || content_.kind == Content::Kind::Bytes) {
    ContentVariantAccess access(content_, nullptr);
    return v.visit_enum(access);
  }
  if (content_.kind == Content::Kind::Map) {
    if (content_.entries.size() != 1) {
      return std::unexpected(invalid_value(Unexpected::map(), "map with a single key"));
    }
    ContentVariantAccess access(content_.entries.front().key, &content_.entries.front().value);
    return v.visit_enum(access);
  }
  return std::unexpected(invalid_type(content_.unexpected(), "string or map"));
}

Status ContentDeserializer::read_identifier(Visitor& v) {
  switch (content_.kind) {
    case Content::Kind::String: return v.visit_str(content_.text);
    case Content::Kind::Bytes: return v.visit_bytes(bytes_of(content_.text));
    // An unsigned number can identify a field or variant by index, if the visitor accepts it. An
    // I64 is refused even when it is not negative.
    case Content::Kind::U64: return v.visit_u64(content_.scalar.u);
    default: return type_error(v);
  }
}

// Nothing has to be walked to skip a value, as the tree is already in memory and has no read
// position to advance.
Status ContentDeserializer::read_ignored_any(Visitor& v) { return v.visit_unit(); }

}  // namespace corvane::config
