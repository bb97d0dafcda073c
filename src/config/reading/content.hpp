#pragma once
// Buffered content: one value read whole from any source, keeping the kind of every scalar, so
// that the alternatives of an untagged choice can each be tried on it in turn.

#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "config/reading/deserializer.hpp"

namespace corvane::config {

struct ContentEntry;

struct Content {
  enum class Kind : std::uint8_t { Bool, U64, I64, F64, String, Bytes, None, Some, Unit, Newtype, Seq, Map };

  Kind kind = Kind::Unit;
  union {
    bool b;
    std::uint64_t u;
    std::int64_t i;
    double f;
  } scalar{};
  std::string text;                                  // String, Bytes
  std::vector<Content> items;                        // Seq; the one inner value of Some and Newtype
  std::vector<ContentEntry> entries;  // Map, in source order

  Unexpected unexpected() const;
};

struct ContentEntry {
  Content key;
  Content value;
};

// Reads the deserializer's value whole. A value the buffer cannot hold (a YAML node with a tag of
// its own) fails with "untagged and internally tagged enums do not support enum input".
std::expected<Content, ReadError> buffer_content(Deserializer& d);

// Reads buffered content as if it were the source it came from.
class ContentDeserializer final : public Deserializer {
 public:
  explicit ContentDeserializer(const Content& content) : content_(content) {}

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
  Status read_identifier(Visitor& v) override;
  Status read_ignored_any(Visitor& v) override;

 private:
  std::unexpected<ReadError> type_error(const Visitor& v) const {
    return std::unexpected(invalid_type(content_.unexpected(), v.expecting()));
  }
  const Content& content_;
};

}  // namespace corvane::config
