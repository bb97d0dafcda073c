/*
 * Answers each typed read by peeking at the kind of the next JSON value, then passing the value to
 * the visitor or refusing it. Arrays, objects and enum contents are walked by access objects that
 * hand this same deserializer to their seeds, so nested values recurse over one shared cursor and
 * a seed has to consume its whole value before the walk goes on. Errors of the cursor arrive with
 * a position; refusals by visitors get theirs from locate, on the innermost level that passes them
 * through it.
 */
#include "config/reading/json_text_deserializer.hpp"

#include <fmt/format.h>

namespace corvane::config {
namespace {

using json::JsonKind;
using json::JsonToken;

std::unexpected<ReadError> syntax(const json::JsonReadError& e) { return std::unexpected(located_error(e)); }

// The result only views the token's string, so it has to be turned into an error while that text
// still exists.
Unexpected token_unexpected(const JsonToken& t) {
  switch (t.type) {
    case JsonToken::Type::Null: return Unexpected::other("null");
    case JsonToken::Type::Bool: return Unexpected::boolean(t.boolean);
    case JsonToken::Type::Int64: return Unexpected::signed_int(t.int64);
    case JsonToken::Type::UInt64: return Unexpected::unsigned_int(t.uint64);
    case JsonToken::Type::Double: return Unexpected::floating(t.number);
    case JsonToken::Type::String: return Unexpected::str(t.string);
    case JsonToken::Type::ArrayBegin: return Unexpected::seq();
    case JsonToken::Type::ObjectBegin: return Unexpected::map();
  }
  return Unexpected::unit();
}

// A container token would succeed here without the visitor being called. Both callers peek at the
// kind first and let only scalars through.
Status visit_scalar(const JsonToken& t, Visitor& v) {
  switch (t.type) {
    case JsonToken::Type::Null: return v.visit_unit();
    case JsonToken::Type::Bool: return v.visit_bool(t.boolean);
    case JsonToken::Type::Int64: return v.visit_i64(t.int64);
    case JsonToken::Type::UInt64: return v.visit_u64(t.uint64);
    case JsonToken::Type::Double: return v.visit_f64(t.number);
    case JsonToken::Type::String: return v.visit_str(t.string);
    default: return {};
  }
}

// Walks the elements after the opening bracket, which visit_array has already consumed. The seed
// reads from the shared cursor, and the next call carries on wherever that seed stopped.
class TextSeqAccess final : public SeqAccess {
 public:
  explicit TextSeqAccess(JsonTextDeserializer& d) : d_(d) {}
  std::expected<bool, ReadError> next_element(Seed seed) override {
    auto more = d_.cursor().next_element();
    if (!more) return syntax(more.error());
    if (!*more) return false;
    if (auto st = seed(d_); !st) return std::unexpected(std::move(st.error()));
    return true;
  }

 private:
  JsonTextDeserializer& d_;
};

class TextMapAccess final : public MapAccess {
 public:
  explicit TextMapAccess(JsonTextDeserializer& d) : d_(d) {}
  std::expected<bool, ReadError> next_key(Seed seed) override {
    auto key = d_.cursor().next_key();
    if (!key) return syntax(key.error());
    if (!*key) return false;
    // The name gets a deserializer of its own, so the seed sees just the key and cannot run on
    // into the value.
    StrDeserializer k(**key);
    if (auto st = seed(k); !st) return std::unexpected(std::move(st.error()));
    return true;
  }
  Status next_value(Seed seed) override {
    // The colon is left over by next_key and taken here. Keys and values must therefore alternate
    // strictly: even a value nobody wants has to be read or skipped before the next key.
    if (auto colon = d_.cursor().read_colon(); !colon) return syntax(colon.error());
    return seed(d_);
  }

 private:
  JsonTextDeserializer& d_;
};

class TextVariantAccess final : public VariantAccess, public EnumAccess {
 public:
  // `in_object`: the variant was written as {"name": content}; otherwise as the string "name".
  TextVariantAccess(JsonTextDeserializer& d, bool in_object) : d_(d), in_object_(in_object) {}

  // The bare-string form: the string itself is the variant name.
  std::expected<VariantAccess*, ReadError> variant(Seed seed) override {
    // The seed consumes the string token from the cursor, after which nothing of this value is
    // left to read.
    if (auto st = seed(d_); !st) return std::unexpected(std::move(st.error()));
    return this;
  }
  Status unit_variant() override {
    // As a bare string the name was the whole value. In the object form the content must be null:
    // {"a": null} passes, while {"a": 1} fails with "invalid type: integer `1`, expected unit" and
    // a position.
    if (!in_object_) return {};
    struct UnitVisitor final : Visitor {
      std::string expecting() const override { return "unit"; }
      Status visit_unit() override { return {}; }
    } unit;
    return d_.read_unit(unit);
  }
  Status newtype_variant(Seed seed) override {
    // A bare string brings no content, so this fails without touching the cursor, which already
    // stands behind the name.
    if (!in_object_) return std::unexpected(invalid_type(Unexpected::unit_variant(), "newtype variant"));
    return seed(d_);
  }
  Status struct_variant(std::span<const std::string_view> fields, Visitor& v) override {
    if (!in_object_) return std::unexpected(invalid_type(Unexpected::unit_variant(), "struct variant"));
    // The content may be an object or an array, as read_struct takes both.
    return d_.read_struct("", fields, v);
  }

 private:
  JsonTextDeserializer& d_;
  bool in_object_;
};

}  // namespace

// The `true` marks the message as located, so that locate on the enclosing levels does not append
// a second position.
ReadError located_error(const json::JsonReadError& e) { return ReadError{e.text(), true, std::nullopt}; }

// Outer levels call this again for the same error, but the flag makes the first, innermost
// position stay. The position goes behind the message, so the place of a quoted value remains
// valid.
Status JsonTextDeserializer::locate(Status st) const {
  if (!st && !st.error().located) {
    const auto pos = cursor_.position();
    st.error().message += fmt::format(" at line {} column {}", pos.line, pos.column);
    st.error().located = true;
  }
  return st;
}

// The value met is not what the reader asked for: scalars are read whole first so the position
// lies after them, containers are refused at their opening bracket.
Status JsonTextDeserializer::invalid_type_here(Visitor& v) {
  auto kind = cursor_.peek_kind();
  if (!kind) return syntax(kind.error());
  if (*kind == JsonKind::Array) return std::unexpected(invalid_type(Unexpected::seq(), v.expecting()));
  if (*kind == JsonKind::Object) return std::unexpected(invalid_type(Unexpected::map(), v.expecting()));
  auto token = cursor_.next_value();
  if (!token) return syntax(token.error());
  return std::unexpected(invalid_type(token_unexpected(*token), v.expecting()));
}

// Peeking consumes nothing, so on_match still finds the complete value in front of the cursor and
// must read it itself. A kind that is not listed ends in the type error built from the visitor's
// expectation.
template <class F>
Status JsonTextDeserializer::expect_kinds(std::initializer_list<JsonKind> kinds, Visitor& v, F&& on_match) {
  auto kind = cursor_.peek_kind();
  if (!kind) return syntax(kind.error());
  for (auto k : kinds) {
    if (k == *kind) return locate(on_match(*kind));
  }
  return locate(invalid_type_here(v));
}

Status JsonTextDeserializer::visit_array(Visitor& v) {
  auto open = cursor_.next_value();
  if (!open) return syntax(open.error());
  TextSeqAccess access(*this);
  auto st = v.visit_seq(access);
  // The end is tried even after a refusal, so an error the visitor raises behind the last element
  // is located by the caller after this attempt. The visitor's error is returned first, as it is
  // the cause when both fail.
  auto end = cursor_.end_array();
  if (!st) return st;
  if (!end) return syntax(end.error());
  return {};
}

Status JsonTextDeserializer::visit_object(Visitor& v) {
  auto open = cursor_.next_value();
  if (!open) return syntax(open.error());
  TextMapAccess access(*this);
  auto st = v.visit_map(access);
  // Same order as in visit_array: close first, then report the visitor's error ahead of the
  // cursor's.
  auto end = cursor_.end_object();
  if (!st) return st;
  if (!end) return syntax(end.error());
  return {};
}

Status JsonTextDeserializer::read_any(Visitor& v) {
  auto kind = cursor_.peek_kind();
  if (!kind) return syntax(kind.error());
  if (*kind == JsonKind::Array) return locate(visit_array(v));
  if (*kind == JsonKind::Object) return locate(visit_object(v));
  auto token = cursor_.next_value();
  if (!token) return syntax(token.error());
  return locate(visit_scalar(*token, v));
}

Status JsonTextDeserializer::read_bool(Visitor& v) {
  return expect_kinds({JsonKind::Bool}, v, [&](JsonKind) -> Status {
    auto token = cursor_.next_value();
    if (!token) return syntax(token.error());
    return v.visit_bool(token->boolean);
  });
}

// The width is ignored, and with it a request for a 64-bit reading. The visitor gets the number in
// the form the token has, so 1.5 reaches it as a double, to accept or refuse.
Status JsonTextDeserializer::read_integer(std::string_view, Visitor& v) { return read_f64(v); }

Status JsonTextDeserializer::read_f64(Visitor& v) {
  return expect_kinds({JsonKind::Number}, v, [&](JsonKind) -> Status {
    auto token = cursor_.next_value();
    if (!token) return syntax(token.error());
    return visit_scalar(*token, v);
  });
}

Status JsonTextDeserializer::read_str(Visitor& v) {
  return expect_kinds({JsonKind::String}, v, [&](JsonKind) -> Status {
    auto token = cursor_.next_value();
    if (!token) return syntax(token.error());
    return v.visit_str(token->string);
  });
}

// A string arrives through visit_str, an array as a sequence of elements; the visitor has to
// handle both.
Status JsonTextDeserializer::read_bytes(Visitor& v) {
  return expect_kinds({JsonKind::String, JsonKind::Array}, v, [&](JsonKind k) -> Status {
    if (k == JsonKind::Array) return visit_array(v);
    auto token = cursor_.next_value();
    if (!token) return syntax(token.error());
    return v.visit_str(token->string);
  });
}

Status JsonTextDeserializer::read_option(Visitor& v) {
  auto kind = cursor_.peek_kind();
  if (!kind) return syntax(kind.error());
  if (*kind == JsonKind::Null) {
    auto token = cursor_.next_value();
    if (!token) return syntax(token.error());
    return locate(v.visit_none());
  }
  // The value is still unread here: visit_some receives this deserializer and reads it through
  // whichever typed read it needs.
  return locate(v.visit_some(*this));
}

Status JsonTextDeserializer::read_unit(Visitor& v) {
  return expect_kinds({JsonKind::Null}, v, [&](JsonKind) -> Status {
    auto token = cursor_.next_value();
    if (!token) return syntax(token.error());
    return v.visit_unit();
  });
}

Status JsonTextDeserializer::read_seq(Visitor& v) {
  return expect_kinds({JsonKind::Array}, v, [&](JsonKind) { return visit_array(v); });
}

Status JsonTextDeserializer::read_map(Visitor& v) {
  return expect_kinds({JsonKind::Object}, v, [&](JsonKind) { return visit_object(v); });
}

// The name and field list are not used. An array reaches the visitor as a sequence without names,
// an object as a map.
Status JsonTextDeserializer::read_struct(std::string_view, std::span<const std::string_view>, Visitor& v) {
  return expect_kinds({JsonKind::Array, JsonKind::Object}, v, [&](JsonKind k) {
    return k == JsonKind::Array ? visit_array(v) : visit_object(v);
  });
}

// Takes "name" or {"name": content}. The string is only peeked at here, since TextVariantAccess
// lets the seed read it.
Status JsonTextDeserializer::read_enum(std::string_view, std::span<const std::string_view>, Visitor& v) {
  auto kind = cursor_.peek_kind();
  if (!kind) return syntax(kind.error());
  if (*kind == JsonKind::String) {
    TextVariantAccess access(*this, false);
    return locate(v.visit_enum(access));
  }
  // Other kinds end in the cursor's own error, not in an "invalid type" message as in
  // JsonValueDeserializer::read_enum.
  if (*kind != JsonKind::Object) return syntax(cursor_.peek_error("expected value"));
  auto open = cursor_.next_value();
  if (!open) return syntax(open.error());
  // {"name": content}: the member name is the variant, read by the identifier reader.
  struct KeyAsVariant final : public VariantAccess, public EnumAccess {
    // This type reads the name and the colon; `inner` then reads the content, told by `true` that
    // there is some.
    explicit KeyAsVariant(JsonTextDeserializer& d) : d(d), inner(d, true) {}
    std::expected<VariantAccess*, ReadError> variant(Seed seed) override {
      // The member name is read as the variant's identifier: a name that is not a string is a
      // value of the wrong kind, the closing brace no value at all.
      auto kind = d.cursor().peek_kind();
      if (!kind) return syntax(kind.error());
      if (*kind != json::JsonKind::String) {
        struct Identifier final : Visitor {
          std::string expecting() const override { return "variant identifier"; }
        } identifier;
        // invalid_type_here returns an error on every path, so error() needs no test. A local
        // class shares the access of its enclosing member function, which is what makes the
        // private call possible.
        return std::unexpected(d.locate(d.invalid_type_here(identifier)).error());
      }
      auto key = d.cursor().next_key();
      if (!key) return syntax(key.error());
      if (!*key) return syntax(d.cursor().peek_error("expected value"));
      StrDeserializer k(**key);
      if (auto st = seed(k); !st) return std::unexpected(std::move(st.error()));
      // Taken right away because the methods of `inner` start directly at the content.
      if (auto colon = d.cursor().read_colon(); !colon) return syntax(colon.error());
      return this;
    }
    Status unit_variant() override { return inner.unit_variant(); }
    Status newtype_variant(Seed seed) override { return inner.newtype_variant(seed); }
    Status struct_variant(std::span<const std::string_view> f, Visitor& vv) override {
      return inner.struct_variant(f, vv);
    }
    JsonTextDeserializer& d;
    TextVariantAccess inner;
  } access(*this);
  auto st = v.visit_enum(access);
  // No closing brace is tried after a failure, so the position is where the content's reading
  // stopped.
  if (!st) return locate(std::move(st));
  // Only the closing brace may follow the one member.
  if (auto close = cursor_.end_object(); !close) {
    // The error of end_object is replaced: text that ran out is told apart from anything else in
    // place of the brace, such as the comma before a second member.
    return syntax(cursor_.error(cursor_.at_end() ? "EOF while parsing an object" : "expected value"));
  }
  return {};
}

Status JsonTextDeserializer::read_ignored_any(Visitor& v) {
  // Moves past the whole value, nested ones included. Without it the enclosing array or object
  // would go on in the middle of the ignored value.
  if (auto st = cursor_.skip_value(); !st) return syntax(st.error());
  return v.visit_unit();
}

}  // namespace corvane::config
