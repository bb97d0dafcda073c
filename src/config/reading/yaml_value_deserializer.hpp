#pragma once
// Reads configuration values from a parsed YAML value tree: scalars keep the kind the YAML reader
// gave them (so a text field refuses an unquoted 5), tags are looked through except where a tag
// names the alternative of a choice, and a null stands for an empty list or mapping where one is
// required.

#include "config/reading/readers.hpp"
#include "config/yaml/value.hpp"

namespace corvane::config {

class YamlValueDeserializer final : public Deserializer {
 public:
  explicit YamlValueDeserializer(const yaml::Value& value) : value_(value) {}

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

 private:
  const yaml::Value& value_;
};

// How a YAML value is named in messages: "unit value", "integer `5`", "sequence", "enum"...
Unexpected yaml_unexpected(const yaml::Value& value);

}  // namespace corvane::config
