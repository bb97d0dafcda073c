#pragma once
// Writing YAML text: a streaming writer that record writers feed node by node, and whole-value
// writers for the parsed YAML value and for JSON values.
//
// Layout: block mappings and sequences, two-space indentation, no line wrapping, UTF-8 written
// raw, empty collections as {} and []. One document, without "---".
//
// Strings are written so that they read back as the same string under the rules of scalar.hpp:
// - plain when the text would read back as that string and is safe unquoted (not empty, no leading
//   or trailing blank, no leading indicator such as - ? : , [ ] { } # & * ! | > ' " % @ `, no ": "
//   or " #" inside, no trailing ":", no control or line-break characters, not starting with "...",
//   not "<<", which would be a merge key);
// - a literal block ("|", with the chomping and indentation indicators it needs) when the text has
//   line feeds and no other control or line-break characters, and the place allows a block;
// - otherwise double-quoted with backslash escapes ("yes", "1.0", "~", "", " a", "a: b", "-x").
// Numbers: integers in decimal, floats as float_text() ("1.0", "1e16", ".inf", "-.inf", ".nan").

#include <boost/json/fwd.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "config/yaml/error.hpp"
#include "config/yaml/value.hpp"

namespace corvane::yaml {

// A mapping is written as key, value, key, value... between begin_mapping() and end_mapping().
// The first failure (a structure the emitter refuses, text that is not valid UTF-8) is returned
// by that call and by every later one, finish() included; its message is the emitter's text.
// The tag arguments take a full tag ("!foo", "tag:yaml.org,2002:binary"); empty means untagged.
class Writer {
 public:
  Writer();
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  [[nodiscard]] std::expected<void, Error> begin_mapping(std::string_view tag = {});
  [[nodiscard]] std::expected<void, Error> end_mapping();
  [[nodiscard]] std::expected<void, Error> begin_sequence(std::string_view tag = {});
  [[nodiscard]] std::expected<void, Error> end_sequence();
  [[nodiscard]] std::expected<void, Error> null(std::string_view tag = {});
  [[nodiscard]] std::expected<void, Error> boolean(bool b, std::string_view tag = {});
  [[nodiscard]] std::expected<void, Error> integer(std::int64_t i, std::string_view tag = {});
  [[nodiscard]] std::expected<void, Error> unsigned_integer(std::uint64_t u,
                                                            std::string_view tag = {});
  [[nodiscard]] std::expected<void, Error> floating(double d, std::string_view tag = {});
  [[nodiscard]] std::expected<void, Error> string(std::string_view s, std::string_view tag = {});

  // Ends the document and returns the text.
  [[nodiscard]] std::expected<std::string, Error> finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Writes a value as the next node. A tagged value is written with its tag (a tagged value directly
// under another keeps the outer tag only).
[[nodiscard]] std::expected<void, Error> write(Writer& w, const Value& v);
[[nodiscard]] std::expected<void, Error> write(Writer& w, const boost::json::value& v);

// One document holding the value.
std::expected<std::string, Error> to_yaml(const Value& v);
std::expected<std::string, Error> to_yaml(const boost::json::value& v);

}  // namespace corvane::yaml
