#pragma once
// Reads configuration values from a JSON value tree.

#include <boost/json/fwd.hpp>

#include "config/reading/deserializer.hpp"

namespace corvane::config {

class JsonValueDeserializer final : public Deserializer {
 public:
  explicit JsonValueDeserializer(const boost::json::value& value) : value_(value) {}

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

 private:
  Status type_error(const Visitor& v) const;
  const boost::json::value& value_;
};

// How a JSON value is named in messages: "null", "boolean `true`", "integer `5`", "sequence"...
Unexpected json_unexpected(const boost::json::value& value);

}  // namespace corvane::config
