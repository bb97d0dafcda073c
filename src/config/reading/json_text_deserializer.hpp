#pragma once
// Reads configuration values straight from JSON text, without building a tree. Failures carry
// " at line L column C": the cursor's own position for syntax errors, and for a value a reader
// refuses, the place the cursor had reached when the refusal came back.

#include <expected>
#include <string_view>

#include "config/reading/readers.hpp"
#include "core/json_cursor.hpp"

namespace corvane::config {

class JsonTextDeserializer final : public Deserializer {
 public:
  explicit JsonTextDeserializer(json::JsonCursor& cursor) : cursor_(cursor) {}

  Status read_any(Visitor& v) override;
  Status read_bool(Visitor& v) override;
  Status read_integer(std::string_view width, Visitor& v) override;
  Status read_f64(Visitor& v) override;
  Status read_str(Visitor& v) override;
  Status read_bytes(Visitor& v) override;
  Status read_option(Visitor& v) override;
  Status read_unit(Visitor& v) override;
  Status read_seq(Visitor& v) override;
  Status read_map(Visitor& v) override;
  Status read_struct(std::string_view name, std::span<const std::string_view> fields,
                     Visitor& v) override;
  Status read_enum(std::string_view name, std::span<const std::string_view> variants,
                   Visitor& v) override;
  Status read_ignored_any(Visitor& v) override;
  Status locate_value(Status st, const ValueStart&) override { return locate(std::move(st)); }

  json::JsonCursor& cursor() { return cursor_; }

  // Adds the cursor's position to an error that has none yet.
  Status locate(Status st) const;

 private:
  template <class F>
  Status expect_kinds(std::initializer_list<json::JsonKind> kinds, Visitor& v, F&& on_match);
  Status invalid_type_here(Visitor& v);
  Status visit_array(Visitor& v);
  Status visit_object(Visitor& v);

  json::JsonCursor& cursor_;
};

// A syntax error of the cursor, which carries its position already.
ReadError located_error(const json::JsonReadError& e);

// Reads a whole JSON text as one value with `reader`, then requires that only whitespace follows.
template <class T>
Status read_json_text(std::string_view text, T& out) {
  json::JsonCursor cursor(text);
  JsonTextDeserializer d(cursor);
  if (auto st = read_value(d, out); !st) return st;
  if (auto end = cursor.finish(); !end) return std::unexpected(located_error(end.error()));
  return {};
}

}  // namespace corvane::config
