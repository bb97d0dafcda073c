#pragma once
// Reads configuration values from YAML text node by node, without building a tree. Every scalar is
// available as its text (so a text field takes an unquoted 60 as "60"), aliases are followed, every
// mapping refuses a repeated key, and failures read "<path>: <message> at line L column C" with the
// path and start of the node that failed.

#include <string_view>

#include "config/reading/readers.hpp"
#include "config/yaml/cursor.hpp"

namespace corvane::config {

class YamlEventsDeserializer final : public Deserializer {
 public:
  explicit YamlEventsDeserializer(yaml::Cursor& cursor) : cursor_(cursor) {}

  Status read_any(Visitor& v) override;
  Status read_bool(Visitor& v) override;
  Status read_integer(std::string_view width, Visitor& v) override;
  Status read_f64(Visitor& v) override;
  Status read_str(Visitor& v) override;
  Status read_bytes(Visitor& v) override { return read_str(v); }
  Status read_option(Visitor& v) override;
  Status read_unit(Visitor& v) override;
  Status read_seq(Visitor& v) override;
  Status read_map(Visitor& v) override;
  Status read_struct(std::string_view name, std::span<const std::string_view> fields,
                     Visitor& v) override;
  Status read_enum(std::string_view name, std::span<const std::string_view> variants,
                   Visitor& v) override;
  Status read_ignored_any(Visitor& v) override;
  ValueStart value_start() override;
  Status locate_value(Status st, const ValueStart& start) override;

  yaml::Cursor& cursor() { return cursor_; }
  // The next node is the content of a tagged choice whose tag named the alternative already.
  void set_tag_taken(bool taken) { tag_taken_ = taken; }

  // Adds the node's path and position to an error that has none yet.
  Status locate(Status st, const yaml::Mark& node) const;

 private:
  std::expected<const yaml::Event*, ReadError> peek();
  Status visit_scalar(const yaml::Event& ev, Visitor& v);
  Status visit_sequence(const yaml::Event& start, Visitor& v);
  Status visit_mapping(const yaml::Event& start, Visitor& v);
  Status visit_empty_seq(Visitor& v);
  Status visit_empty_map(Visitor& v);
  Status visit_tagged_enum(const yaml::Event& ev, Visitor& v);
  Status type_error(const yaml::Event& ev, const Visitor& v) const;

  yaml::Cursor& cursor_;
  bool tag_taken_ = false;
};

// A YAML error of the layer below (syntax, aliases, nesting, repeated keys), already decorated.
ReadError located_error(const yaml::Error& e);

// Reads a whole YAML text into `out` node by node. `limits` as for the YAML cursor.
template <class T>
Status read_yaml_events(std::string_view text, T& out, yaml::Limits limits = {});

}  // namespace corvane::config

#include "config/yaml/events.hpp"

namespace corvane::config {

template <class T>
Status read_yaml_events(std::string_view text, T& out, yaml::Limits limits) {
  auto doc = yaml::read_events(text);
  if (!doc) return std::unexpected(located_error(doc.error()));
  yaml::Cursor cursor(*doc, limits);
  YamlEventsDeserializer d(cursor);
  return read_value(d, out);
}

}  // namespace corvane::config
